// Handlers that raise, with real children: where each error goes, and that the run still ends
// once, with its deliveries and its threads accounted for. Then a line for the child's input
// that has to wait for a slow reader.
#include "doscommand/doscommand.h"
#include "support/processes.h"
#include "support/wait.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <vector>

#include <csignal>

// Failure messages show texts as texts.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using testsupport::Children;
using testsupport::ProcessState;
using testsupport::RunnerThreads;
using testsupport::Sh;

VELMORA_DECLARE_ERROR(EHandlerError, Exception);

// Runs the event loop until pred() holds or ms have passed. An error that escapes a delivery
// leaves through the event loop, where the program's default error report would take it; here
// it is collected as "class:message" and the loop goes on.
struct TPump {
    QStringList escaped;

    bool Until(const std::function<bool()>& pred, int ms = 15000) {
        QElapsedTimer clock;
        clock.start();
        while (!pred()) {
            if (clock.elapsed() > ms)
                return pred();
            try {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                QCoreApplication::sendPostedEvents();
            } catch (const Exception& e) {
                escaped.append(QString::fromLatin1(e.ClassName()) + QLatin1Char(':') + e.Message());
            } catch (...) {
                escaped.append(QStringLiteral("?"));
            }
        }
        return true;
    }
    void For(int ms) {
        Until([] { return false; }, ms);
    }
};

enum THandler {
    hNone,
    hNewLine,
    hNewChar,
    hTerminated,
    hCharEncoding,
    hTerminateProcess,
    hExecuteError
};

// Sets every handler of a component; each records what it sees, and the one named by raising
// raises EHandlerError "raised #n" each time it is called (for OnNewLine: each complete line).
struct TProbe {
    std::vector<QString> log; // "L:" complete lines, "P" asked to kill, "X:" errors, "T" the end
    QString chars;
    QStringList boxes;
    int terminated = 0;
    THandler raising;
    std::atomic<int> raised{0}; // OnCharEncoding runs on the worker

    TProbe(TDosCommand& c, THandler ARaising) : raising(ARaising) {
        c.SetOnNewLine([this](TDosCommand*, const QString& line, TOutputType type) {
            if (type != otEntireLine)
                return;
            log.push_back(QStringLiteral("L:") + line);
            Raise(hNewLine);
        });
        c.SetOnNewChar([this](TDosCommand*, QChar ch) {
            chars.append(ch);
            Raise(hNewChar);
        });
        c.SetOnTerminated([this](TDosCommand*) {
            log.push_back(QStringLiteral("T"));
            ++terminated;
            Raise(hTerminated);
        });
        c.SetOnCharEncoding([this](TDosCommand*, const QString& text, QIODevice& out) {
            Raise(hCharEncoding);
            out.write(text.toUtf8());
        });
        c.SetOnTerminateProcess([this](TDosCommand*, bool&) {
            log.push_back(QStringLiteral("P"));
            Raise(hTerminateProcess);
        });
        c.SetOnExecuteError([this](TDosCommand*, const Exception& e, bool& handled) {
            log.push_back(
                QStringLiteral("X:%1:%2").arg(QString::fromLatin1(e.ClassName()), e.Message()));
            Raise(hExecuteError);
            handled = false;
        });
        TDosCommand::SetShowErrorHook([this](const QString& caption, const QString& text) {
            boxes.append(caption + QStringLiteral("|") + text);
        });
    }
    ~TProbe() { TDosCommand::SetShowErrorHook(nullptr); }

    void Raise(THandler h) {
        if (h == raising)
            throw EHandlerError(QStringLiteral("raised #%1").arg(++raised));
    }
};

QStringList Raised(int count) {
    QStringList errors;
    for (int i = 1; i <= count; ++i)
        errors.append(QStringLiteral("EHandlerError:raised #%1").arg(i));
    return errors;
}

} // namespace

// An error raised by a handler that runs on the main thread belongs to the main thread's error
// report. It must not end the run, swallow the deliveries queued behind it (in its batch or
// later), be swallowed itself, or cost the run its end or its threads.
TEST(Handlers, ErrorFromAMainThreadHandlerLeavesTheRunAndItsDeliveriesAlone) {
    QStringList expectedLines;
    for (int i = 1; i <= 300; ++i)
        expectedLines.append(QString::number(i));
    expectedLines.append(QStringLiteral("tail"));

    struct Case {
        const char* name;
        THandler raising;
    };
    // The first row, where nothing raises, is what every other row must deliver too.
    const Case cases[] = {
        {"none", hNone},
        {"OnNewLine", hNewLine},
        {"OnNewChar", hNewChar},
        {"OnTerminated", hTerminated},
    };
    std::vector<QString> baselineLog;
    QString baselineChars;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TDosCommand c;
        TProbe probe(c, k.raising);
        TPump pump;
        c.SetCommandLine(Sh(QStringLiteral("seq 1 300; printf tail")));
        c.Execute();
        ASSERT_TRUE(pump.Until([&] { return probe.terminated == 1; }));
        pump.For(200); // a second end, or errors still queued, would show up here
        EXPECT_EQ(probe.terminated, 1);
        EXPECT_FALSE(c.IsRunning());
        EXPECT_EQ(c.EndStatus(), esProcess);
        EXPECT_EQ(c.ExitCode(), 0u);
        EXPECT_EQ(c.Lines(), expectedLines);
        EXPECT_TRUE(probe.boxes.isEmpty()) << probe.boxes.join(QLatin1Char('\n')).toStdString();
        // Every call raised once, and every error came out, in order.
        EXPECT_EQ(pump.escaped, Raised(probe.raised));
        if (k.raising == hNone) {
            baselineLog = probe.log;
            baselineChars = probe.chars;
            ASSERT_EQ(baselineLog.size(), 302u);
            EXPECT_EQ(baselineLog.back(), "T");
        } else {
            EXPECT_GT(probe.raised, 0);
            EXPECT_EQ(probe.log, baselineLog);
            EXPECT_EQ(probe.chars, baselineChars);
        }
        // The component takes the next run.
        c.SetCommandLine(QStringLiteral("true"));
        EXPECT_NO_THROW(c.Execute());
        EXPECT_TRUE(pump.Until([&] { return probe.terminated == 2; }));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return RunnerThreads() == 0; }, 5000))
        << RunnerThreads() << " threads";

    EXPECT_TRUE(testsupport::WaitUntil([&] { return Children().isEmpty(); }, 5000));
}

// An error raised by the encoding hook or by the kill question fails the run: it arrives through
// OnExecuteError as raised, then OnTerminated once, with EndStatus esError; the failure does not
// kill the child. An error raised by OnExecuteError itself is shown in the report's place. None
// of them reaches the event loop.
TEST(Handlers, ErrorFromAHookOrAnErrorHandlerIsReportedAndTheRunEndsOnce) {
    const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString box = exe + QStringLiteral("|EHandlerError\r\nraised #1");
    const QString ready = Sh(QStringLiteral("echo ready; exec sleep 30"));
    const QString missing = QStringLiteral("/nonexistent/velmora-child");
    enum TTrigger { None, SendLine, Stop };
    struct Case {
        const char* name;
        THandler raising;
        QString command;
        TTrigger trigger;
        std::vector<QString> log;
        bool childRuns; // after the run's end
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {"OnCharEncoding",
         hCharEncoding,
         ready,
         SendLine,
         {"L:ready", "X:EHandlerError:raised #1", "T"},
         true,
         259},
        {"OnTerminateProcess",
         hTerminateProcess,
         ready,
         Stop,
         {"L:ready", "P", "X:EHandlerError:raised #1", "T"},
         true,
         259},
        {"OnExecuteError",
         hExecuteError,
         missing,
         None,
         {"X:ECreateProcessError:Error creating Process: " + missing +
              " - (No such file or directory)",
          "T"},
         false,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TDosCommand c;
        TProbe probe(c, k.raising);
        TPump pump;
        c.SetCommandLine(k.command);
        c.Execute();
        if (k.trigger != None) {
            ASSERT_TRUE(pump.Until([&] { return c.Lines().contains(QStringLiteral("ready")); }));
            if (k.trigger == SendLine)
                c.SendLine(QStringLiteral("x"), true);
            else
                c.Stop();
        }
        ASSERT_TRUE(pump.Until([&] { return probe.terminated == 1; }));
        const pid_t pid = c.ProcessInformation().dwProcessId;
        pump.For(200);
        EXPECT_EQ(probe.log, k.log);
        EXPECT_EQ(probe.boxes, QStringList{box});
        EXPECT_TRUE(pump.escaped.isEmpty()) << pump.escaped.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(c.EndStatus(), esError);
        EXPECT_EQ(c.ExitCode(), k.exitCode);
        EXPECT_FALSE(c.IsRunning());
        if (k.childRuns) {
            ASSERT_GT(pid, 0);
            const char state = ProcessState(pid);
            EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
            ::kill(pid, SIGKILL);
        }
        // The component takes the next run.
        c.SetCommandLine(QStringLiteral("true"));
        probe.raising = hNone;
        EXPECT_NO_THROW(c.Execute());
        EXPECT_TRUE(pump.Until([&] { return probe.terminated == 2; }));
        EXPECT_EQ(c.EndStatus(), esProcess);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return RunnerThreads() == 0; }, 5000))
        << RunnerThreads() << " threads";

    EXPECT_TRUE(testsupport::WaitUntil([&] { return Children().isEmpty(); }, 5000));
}

namespace {

// A line of n bytes in which every 8-byte field differs, so that a piece written twice, out of
// place or not at all shows.
QString NumberedLine(int n) {
    QString line;
    line.reserve(n);
    for (int i = 0; line.size() < n; ++i)
        line += QStringLiteral("%1,").arg(i, 7, 10, QLatin1Char('0'));
    line.truncate(n);
    return line;
}

} // namespace

// The child's input pipe holds 64 KiB; a line of 1 MiB has to wait for the child to read, piece
// by piece, while the next line waits its turn.
TEST(ChildInput, LineLargerThanThePipeReachesASlowReaderWholeAndInOrder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr int total = 1 << 20;
    const QString big = NumberedLine(total - 8);
    const QByteArray expected = (big + QStringLiteral("\r\ntail\r\n")).toLatin1();
    ASSERT_EQ(expected.size(), total);

    TDosCommand c;
    int ended = 0;
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    c.SetCurrentDir(dir.path());
    // Starts late, then reads 16 KiB at a time with a pause after each, and ends once it has
    // read exactly what is sent.
    c.SetCommandLine(Sh(QStringLiteral("sleep 0.3; i=0; while [ $i -lt %1 ]; do "
                                       "dd bs=16384 count=1 iflag=fullblock status=none || exit 1; "
                                       "sleep 0.01; i=$((i+1)); done > in.bin")
                            .arg(total / 16384)));
    c.Execute();
    c.SendLine(big, true);
    c.SendLine(QStringLiteral("tail"), true);
    const bool done = testsupport::WaitUntil([&] { return ended == 1; }, 20000);
    if (!done)
        c.StopAndWait();
    ASSERT_TRUE(done);
    EXPECT_EQ(c.EndStatus(), esProcess);
    EXPECT_EQ(c.ExitCode(), 0u);
    QFile file(dir.filePath(QStringLiteral("in.bin")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray got = file.readAll();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte " << [&] {
        qsizetype i = 0;
        while (i < got.size() && got[i] == expected[i])
            ++i;
        return i;
    }();
}

// A child that echoes what it reads stops reading once its own output is not taken: while the
// worker waits to write a long line, the output has to keep moving, or neither side moves again.
TEST(ChildInput, AnEchoingChildIsNotHeldByItsOwnOutputWhileALongLineWaits) {
    constexpr int lines = 40000; // 4 MB: far past the reader's limit of what it holds
    QString text;
    text.reserve(lines * 100);
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("%1").arg(i, 99, 10, QLatin1Char('0')) + QLatin1Char('\n');

    TDosCommand c;
    int ended = 0;
    int next = 0;
    bool inOrder = true;
    c.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type != otEntireLine)
            return;
        inOrder = inOrder && line.toInt() == next;
        ++next;
    });
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    c.SetCommandLine(QStringLiteral("head -c %1").arg(text.size()));
    c.SetMaxTimeAfterBeginning(30);
    c.Execute();
    c.SendLine(text, false);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 40000));
    EXPECT_EQ(c.EndStatus(), esProcess) << "the run was held until its time limit";
    EXPECT_EQ(next, lines);
    EXPECT_TRUE(inOrder);
}

// A run whose worker waits for the child to read must still end at once when asked to, and when
// its time limit is over.
TEST(ChildInput, StopOrATimeLimitEndsAWaitForTheChildToRead) {
    enum THow { ByStop, ByTimeLimit };
    for (THow how : {ByStop, ByTimeLimit}) {
        SCOPED_TRACE(how == ByStop ? "stop" : "time limit");
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        if (how == ByTimeLimit)
            c.SetMaxTimeAfterBeginning(1);
        c.SetCommandLine(QStringLiteral("sleep 30")); // never reads
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c.ProcessInformation().dwProcessId > 0; }));
        const pid_t pid = c.ProcessInformation().dwProcessId;
        c.SendLine(QString(1 << 20, QLatin1Char('x')), true);
        c.SendLine(QStringLiteral("never sent"), true);
        testsupport::PumpEvents(300); // the worker is waiting by now
        QElapsedTimer clock;
        clock.start();
        if (how == ByStop) {
            c.Stop();
            EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 1000));
            EXPECT_EQ(c.EndStatus(), esStop);
        } else {
            // The limit of 1 s ends the run at the second tick, about 1.7 s from now.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 3000));
            EXPECT_EQ(c.EndStatus(), esTime);
        }
        EXPECT_EQ(c.ExitCode(), 0u);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessState(pid) == 0; }, 3000))
            << "state " << ProcessState(pid);
        testsupport::PumpEvents(100);
        EXPECT_EQ(ended, 1);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return RunnerThreads() == 0; }, 5000))
        << RunnerThreads() << " threads";
}

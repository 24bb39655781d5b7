// How the runner's runs end when the child does not make it easy: a child or grandchild that
// floods the pipe, a child given time to finish, handlers that open nested event loops, a
// subclass whose hooks use its own members, slow decoding and output cut off at the end.
#include "doscommand/doscommand.h"
#include "support/processes.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

#include <csignal>

namespace {

using testsupport::Children;
using testsupport::ProcessState;
using testsupport::RunnerThreads;
using testsupport::Sh;

// A run's worker ends a moment after OnTerminated and is then deleted on the main thread: the
// program must not end before that, or the static queue it posts to goes away under it.
class TRunThreadsEnd final : public testing::Environment {
public:
    void SetUp() override { FThreads = RunnerThreads(); }
    void TearDown() override {
        testsupport::WaitUntil([this] { return RunnerThreads() <= FThreads; }, 10000);
        testsupport::PumpEvents(50);
    }

private:
    int FThreads = 0;
};

const testing::Environment* const RunThreadsEnd =
    testing::AddGlobalTestEnvironment(new TRunThreadsEnd);

} // namespace

// The reader must be woken without writing into a pipe that the child keeps full, however the
// run ends; a blocking write there never returned and left the run (and the window) hanging.
TEST(RunEnds, FloodingChildOrGrandchildNeverHoldsTheEndOfARun) {
    const int threadsBefore = RunnerThreads();
    struct Case {
        const char* name;
        QString command;
    };
    const Case cases[] = {
        {"child", QStringLiteral("cat /dev/zero")},
        // sh waits for cat, which keeps the pipe after sh has been killed.
        {"grandchild", Sh(QStringLiteral("cat /dev/zero; :"))},
    };
    enum How { ByStop, ByTimeLimit, ByDestruction };
    for (const Case& k : cases) {
        for (How how : {ByStop, ByTimeLimit, ByDestruction}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(testing::Message() << k.name << " how " << how << " round " << round);
                auto c = std::make_unique<TDosCommand>();
                int ended = 0;
                c->SetOnTerminated([&](TDosCommand*) { ++ended; });
                c->SetCommandLine(k.command);
                if (how == ByTimeLimit)
                    c->SetMaxTimeAfterBeginning(1);
                c->Execute();
                ASSERT_TRUE(testsupport::WaitUntil(
                    [&] { return c->ProcessInformation().dwProcessId > 0; }));
                const pid_t pid = c->ProcessInformation().dwProcessId;
                testsupport::PumpEvents(150); // the pipe is full by now
                QElapsedTimer clock;
                clock.start();
                switch (how) {
                case ByStop:
                    c->Stop();
                    EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 1000));
                    EXPECT_EQ(c->EndStatus(), esStop);
                    break;
                case ByTimeLimit:
                    // The limit of 1 s ends the run at the second tick, about 2 s after it
                    // began; a loaded machine delays ticks a little.
                    EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 5000));
                    EXPECT_EQ(c->EndStatus(), esTime);
                    break;
                case ByDestruction:
                    c.reset();
                    EXPECT_LT(clock.elapsed(), 1000);
                    break;
                }
                if (c) {
                    EXPECT_FALSE(c->IsRunning());
                    // A later run is accepted: the component is not stuck "still running".
                    c->SetMaxTimeAfterBeginning(0);
                    c->SetCommandLine(QStringLiteral("true"));
                    EXPECT_NO_THROW(c->Execute());
                    EXPECT_TRUE(testsupport::WaitUntil([&] { return ended == 2; }, 3000));
                }
                EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessState(pid) == 0; }, 3000))
                    << "state " << ProcessState(pid);
            }
        }
    }
    // Every worker and reader is gone, and every child collected (grandchildren end on EPIPE
    // once the pipe's read end has closed).
    EXPECT_TRUE(testsupport::WaitUntil([&] { return RunnerThreads() == threadsBefore; }, 5000))
        << RunnerThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Children().isEmpty(); }, 5000));
}

TEST(RunEnds, GracePeriodLetsTheChildFinishAndKillsItOnlyWhenItDoesNot) {
    // A child that finishes on SIGTERM: it ends with its own code, its last words in the pipe
    // do not hold it, and the end comes as soon as it has gone.
    {
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        c.SetCommandLine(Sh(QStringLiteral(
            "trap 'seq 1 20000; exit 7' TERM; echo ready; while :; do sleep 0.05; done")));
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c.Lines().contains("ready"); }));
        c.SetStopGracePeriod(5000); // read when the run ends, so it reaches this run
        QElapsedTimer clock;
        clock.start();
        c.Stop();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 6000));
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_EQ(c.EndStatus(), esStop);
        EXPECT_EQ(c.ExitCode(), 7u);
        EXPECT_EQ(c.Lines(), QStringList{"ready"}); // nothing is delivered after a stop
    }
    // A child that ignores the request is killed once the grace period is over.
    {
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        c.SetStopGracePeriod(600);
        c.SetMaxTimeAfterLastOutput(1);
        c.SetCommandLine(Sh(QStringLiteral("trap '' TERM; echo ready; exec sleep 30")));
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c.Lines().contains("ready"); }));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c.ProcessInformation().dwProcessId > 0; }));
        const pid_t pid = c.ProcessInformation().dwProcessId;
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 6000));
        // The silence limit of 1 s ends the run at the second tick, 0.6 s later the kill.
        EXPECT_GE(clock.elapsed(), 600);
        EXPECT_EQ(c.EndStatus(), esTime);
        EXPECT_EQ(c.ExitCode(), 0u);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessState(pid) == 0; }, 3000));
    }
    // Without a grace period the child is killed at once, as before.
    {
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        c.SetCommandLine(Sh(QStringLiteral("trap 'exit 7' TERM; echo ready; exec sleep 30")));
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c.Lines().contains("ready"); }));
        c.Stop();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 3000));
        EXPECT_EQ(c.ExitCode(), 0u);
    }
}

// A handler that runs a nested event loop (a message box, processEvents) must not let later
// deliveries, the run's end or the next run's lines overtake the rest of its batch.
TEST(RunEnds, NestedEventLoopInAHandlerKeepsEveryDeliveryInOrder) {
    TDosCommand c;
    QStringList output;
    c.SetOutputLines(&output);
    QStringList seen;
    bool linesInStep = true;
    bool nested = false;
    int terminated = 0;
    int linesAtTermination = -1;
    c.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type != otEntireLine)
            return;
        seen.append(line);
        linesInStep = linesInStep && c.Lines().size() == seen.size() && c.Lines().last() == line;
        if (!nested) {
            nested = true;
            // Long enough for the child to have written everything and ended.
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 500)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    });
    c.SetOnTerminated([&](TDosCommand*) {
        ++terminated;
        linesAtTermination = int(seen.size());
    });
    c.SetCommandLine(QStringLiteral("seq 1 1000"));
    c.Execute();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return terminated == 1; }));
    testsupport::PumpEvents(100);
    QStringList expected;
    for (int i = 1; i <= 1000; ++i)
        expected.append(QString::number(i));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(c.Lines(), expected);
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(linesInStep);
    EXPECT_EQ(linesAtTermination, 1000);
    EXPECT_EQ(terminated, 1);
}

namespace {

// Decodes through a member of its own, which goes before the base destructor runs.
class TCountingCommand final : public TDosCommand {
public:
    ~TCountingCommand() override { StopAndWait(); }
    QString DoCharDecoding(TDosCommand*, QIODevice& ABuf) override {
        FDecoded->fetch_add(ABuf.size());
        return QString::fromLatin1(ABuf.readAll());
    }
    std::unique_ptr<std::atomic<qint64>> FDecoded = std::make_unique<std::atomic<qint64>>(0);
};

} // namespace

// Under ASan/TSan: the hook's member must outlive every call of the hook.
TEST(RunEnds, SubclassHooksNeverRunOnAHalfDestroyedObject) {
    for (int round = 0; round < 5; ++round) {
        auto c = std::make_unique<TCountingCommand>();
        c->SetCommandLine(QStringLiteral("yes"));
        c->Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return c->FDecoded->load() > 100000; }));
        c.reset();
    }
    // StopAndWait leaves a component that can run again and raises no event of the old run.
    TDosCommand c;
    int ended = 0;
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    c.SetCommandLine(QStringLiteral("yes"));
    c.Execute();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return c.Lines().size() > 10; }));
    c.StopAndWait();
    EXPECT_FALSE(c.IsRunning());
    c.SetCommandLine(Sh(QStringLiteral("echo again")));
    c.Execute();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended >= 1; }));
    testsupport::PumpEvents(100);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(c.Lines(), QStringList{"again"});
}

TEST(RunEnds, OutputAtTheChildsEndIsNeverLost) {
    // A character that the output cuts off arrives as a replacement character.
    {
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        c.SetCommandLine(Sh(QStringLiteral("printf 'ok\\n\\342\\202'")));
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }));
        EXPECT_EQ(c.Lines(), (QStringList{"ok", QString(QChar::ReplacementCharacter)}));
    }
    // A slow decoding hook still gets every chunk the child wrote before it ended: the drain's
    // time limit is for writers that go on after the child's end, not for the hooks.
    {
        TDosCommand c;
        int ended = 0;
        c.SetOnTerminated([&](TDosCommand*) { ++ended; });
        c.SetOnCharDecoding([](TDosCommand*, QIODevice& buf) {
            QThread::msleep(50);
            return QString::fromLatin1(buf.readAll());
        });
        // About 59 chunks in one go, then the end.
        c.SetCommandLine(Sh(QStringLiteral("seq 1 12000; echo END")));
        c.Execute();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 30000));
        EXPECT_EQ(c.EndStatus(), esProcess);
        ASSERT_EQ(c.Lines().size(), 12001);
        EXPECT_EQ(c.Lines().first(), "1");
        EXPECT_EQ(c.Lines().last(), "END");
    }
}

TEST(RunEnds, AfterTheRunTheProcessHandleIsGoneAndACutLineIsNotEchoed) {
    TDosCommand c;
    int ended = 0;
    QStringList output;
    c.SetOutputLines(&output);
    c.SetInputToOutput(true);
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    // The child never reads: a line larger than the pipe can only be written in part.
    c.SetCommandLine(QStringLiteral("sleep 30"));
    c.Execute();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return c.ProcessInformation().dwProcessId > 0; }));
    const pid_t pid = c.ProcessInformation().dwProcessId;
    EXPECT_GE(c.ProcessInformation().hProcess, 0);
    c.SendLine(QString(300000, QLatin1Char('x')), true);
    testsupport::PumpEvents(200);
    c.Stop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }));
    EXPECT_TRUE(output.isEmpty()) << output.size() << " lines echoed";
    EXPECT_EQ(c.ProcessInformation().hProcess, -1);
    EXPECT_EQ(c.ProcessInformation().dwProcessId, pid);
}

// The program's last run: its component goes as soon as OnTerminated has returned, and the main
// thread never runs its queue again, so the worker's posted disposal never runs. The component
// itself must leave no thread behind, whether its run ended by itself or was ended.
TEST(RunEnds, AComponentGoneRightAfterItsRunLeavesNoThreadBehind) {
    const int before = RunnerThreads();
    for (const bool stopped : {false, true}) {
        for (int i = 0; i < 20; ++i) {
            {
                TDosCommand c;
                bool ended = false;
                c.SetOnTerminated([&](TDosCommand*) { ended = true; });
                c.SetCommandLine(stopped ? QStringLiteral("sleep 10") : QStringLiteral("true"));
                c.Execute();
                if (stopped)
                    c.Stop();
                // Only until the end handler has run: no event loop after it.
                while (!ended)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
            ASSERT_EQ(RunnerThreads(), before) << (stopped ? "stopped" : "ended") << ", run " << i;
        }
    }
}

// A child that writes faster than the main thread's handlers take its lines: the main thread
// still answers (its timers fire), what waits for it stays bounded, Stop ends the run at once,
// and every line arrives, once and in order.
TEST(RunEnds, FloodFasterThanTheHandlersKeepsTheMainThreadAnsweringAndTheMemoryBounded) {
    TDosCommand c;
    qint64 next = 0;
    qint64 firstOutOfOrder = -1;
    QString last;
    c.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type != otEntireLine)
            return;
        if (firstOutOfOrder < 0 && line != QStringLiteral("flood line %1").arg(next))
            firstOutOfOrder = next;
        last = line;
        ++next;
        // A handler that takes its time (the window's log does): 20 us a line.
        QElapsedTimer busy;
        busy.start();
        while (busy.nsecsElapsed() < 20000) {
        }
    });
    int ended = 0;
    c.SetOnTerminated([&](TDosCommand*) { ++ended; });
    // Numbered lines, as fast as the pipe takes them, for a minute at most.
    c.SetCommandLine(Sh(QStringLiteral(
        "exec timeout 60 awk 'BEGIN { for (i = 0; ; i++) print \"flood line \" i }'")));

    QElapsedTimer sinceTick;
    qint64 largestGap = 0;
    qint64 ticks = 0;
    qint64 peakKb = 0;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (ticks++ > 0)
            largestGap = std::max(largestGap, sinceTick.elapsed());
        sinceTick.restart();
        peakKb = std::max(peakKb, testsupport::ResidentKb());
    });
    const qint64 startKb = testsupport::ResidentKb();
    c.Execute();
    timer.start();
    sinceTick.start();
    testsupport::PumpEvents(4000);
    EXPECT_GT(next, 10000) << "the flood did not get through";
    EXPECT_LT(largestGap, 200) << "the main thread did not answer for " << largestGap << " ms";

    QElapsedTimer stopping;
    stopping.start();
    c.Stop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == 1; }, 10000));
    const qint64 stopMs = stopping.elapsed();
    timer.stop();
    EXPECT_LT(stopMs, 2000) << "Stop took " << stopMs << " ms to end the run";
    // Every line in order; the last one may be the unfinished line that the stop found, cut
    // anywhere, even inside its number.
    if (firstOutOfOrder >= 0) {
        EXPECT_EQ(firstOutOfOrder, next - 1) << "line " << firstOutOfOrder << " out of order";
        EXPECT_TRUE(QStringLiteral("flood line ").startsWith(last) ||
                    QRegularExpression(QStringLiteral("^flood line \\d+$")).match(last).hasMatch())
            << last.toStdString();
    }
    EXPECT_EQ(c.Lines().size(), next);
    // Lines keeps every line (about 20 bytes each here); what waits between the threads is
    // bounded by the runner's limits.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' shadow memory and quarantine grow with what is allocated: the bound is
    // checked by the normal build.
    EXPECT_LT(peakKb - startKb, 150 * 1024) << "memory grew by " << (peakKb - startKb) << " kB";
#endif
    std::cout << "[          ] " << next << " lines in 4 s, largest gap between ticks "
              << largestGap << " ms, Stop to end " << stopMs << " ms, memory +"
              << (peakKb - startKb) / 1024 << " MB\n";
}

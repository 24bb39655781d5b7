// The download queue end to end: a real runner starting the real ffmpeg, HLS streams served by
// the local test server on 127.0.0.1 or read from local files, real output files checked with
// ffprobe.

#include "download/downloadlist.h"
#include "download/outputname.h"
#include "download/queue.h"
#include "platform/cmdline.h"
#include "support/hlsfixture.h"
#include "support/hlsserver.h"
#include "support/httpserver.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "qtprint.h"
#include "queuewindow.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QSet>

using testsupport::HttpServer;
using testsupport::WaitUntil;

namespace {

constexpr int kRunTimeoutMs = 60000;

// One stream made per test program: ffmpeg takes a moment to encode it.
const testsupport::HlsFixture& Stream() {
    static const testsupport::HlsFixture fixture(3);
    return fixture;
}

// A main window that also follows every row's statuses.
struct Window : testsupport::QueueWindow {
    // Every status each row has shown, in order, followed across deletions.
    std::vector<QStringList> history;
    // Every single-row status change, in order: "row:status".
    QStringList changes;

    explicit Window(const QString& destination) : QueueWindow(destination) {
        QObject::connect(&list, &TDownloadList::appended, [this](int first, int count) {
            for (int i = 0; i < count; ++i)
                history.insert(history.begin() + first + i, QStringList());
        });
        QObject::connect(&list, &TDownloadList::removed, [this](int first, int count) {
            history.erase(history.begin() + first, history.begin() + first + count);
        });
        QObject::connect(&list, &TDownloadList::changed, [this](int first, int count) {
            // Progress texts change too; only status changes are recorded here.
            for (int i = first; i < first + count; ++i) {
                const QString status = list.Status(i);
                if (history[i].isEmpty() || history[i].last() != status) {
                    history[i] << status;
                    if (count == 1)
                        changes << QString::number(first) + ":" + status;
                }
            }
        });
    }
    // The queue goes while the records it may still change are there.
    ~Window() { queue.reset(); }

    QString Status(int i) const { return list.Status(i); }
    bool WaitIdle(int timeoutMs = kRunTimeoutMs) { return QueueWindow::WaitIdle(timeoutMs); }
};

QString Progress(const Window& w, int row) {
    return w.list.Progress(row);
}

void ExpectStream(const QString& file) {
    const testsupport::MediaInfo info = testsupport::Probe(file);
    ASSERT_TRUE(info.ok) << qPrintable(file) << ": " << qPrintable(info.error);
    EXPECT_EQ(info.codecs, QStringList({"h264", "aac"})) << qPrintable(file);
    EXPECT_NEAR(info.duration, Stream().Seconds(), 0.3) << qPrintable(file);
}

QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Stream().Ok()) << qPrintable(Stream().Error());
        ASSERT_TRUE(out.isValid());
        fast.ServeFolder(Stream().Folder());
        // Slow enough to be stopped or deleted in the middle of a run.
        slow.ServeFolder(Stream().Folder(), 700);
        TDosCommand::SetShowErrorHook([this](const QString& caption, const QString& text) {
            boxes.push_back({caption, text});
        });
    }
    void TearDown() override { TDosCommand::SetShowErrorHook(nullptr); }

    QString FastUrl() const { return fast.Url("http://", "/index.m3u8"); }
    QString SlowUrl() const { return slow.Url("http://", "/index.m3u8"); }

    QTemporaryDir out;
    HttpServer fast;
    HttpServer slow;
    // The runner's message box, as the main window shows it.
    struct Box {
        QString caption;
        QString text;
    };
    std::vector<Box> boxes;
};

} // namespace

TEST(QueueCommandLine, EveryAddressAndPathReachesTheConverterAsOneArgument) {
    EXPECT_EQ(TDownloadQueue::ConverterCommandLine("http://127.0.0.1:8080/a/index.m3u8",
                                                   "/home/u/Videos/output.mp4"),
              "ffmpeg.exe -i \"http://127.0.0.1:8080/a/index.m3u8\" -c copy -bsf:a aac_adtstoasc "
              "\"/home/u/Videos/output.mp4\"");

    const QStringList awkward{
        "plain",
        "with blanks in it",
        "x\" -y -f null \"",
        "\"",
        "ends with a backslash\\",
        "ends\\with\\backslash\\\\",
        "quote\\\"after backslash",
        "line\nbreak",
        "\tTab",
        "Ünïcödé ✓",
        "",
    };
    for (const QString& url : awkward) {
        for (const QString& path : awkward) {
            const QStringList args = platform::SplitCommandLine(
                TDownloadQueue::ConverterCommandLine(url, path + "/output.mp4"));
            EXPECT_EQ(args, QStringList({"ffmpeg.exe", "-i", url, "-c", "copy", "-bsf:a",
                                         "aac_adtstoasc", path + "/output.mp4"}))
                << qPrintable(url) << " | " << qPrintable(path);
        }
    }
}

TEST(QueueOutputPath, FirstFreeNameSkipsEveryExistingName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    const auto touch = [&](const QString& name) {
        QFile f(d + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };

    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output.mp4");
    touch("output.mp4");
    touch("output (3).mp4");
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output (2).mp4") << "gaps are filled";
    touch("output (2).mp4");
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output (4).mp4");

    // Whatever stands under a name takes it: the converter would stop at its overwrite question
    // on any of these and wait for ever.
    ASSERT_TRUE(QDir(d).mkdir("output (4).mp4"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(d + "/output (5).mp4").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(d + "/output.mp4", d + "/output (6).mp4"));
    ASSERT_TRUE(QFile::link(d + "/nothing-here", d + "/output (7).mp4"));
    ASSERT_TRUE(QFile::link(d + "/output (4).mp4", d + "/output (8).mp4"));
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output (9).mp4");

    // The field's text is taken unchanged: a trailing separator gives two in a row.
    EXPECT_EQ(TDownloadQueue::OutputPath(d + "/"), d + "//output (9).mp4");
    // A folder that isn't there (or can't be looked into) names nothing: the first name is free.
    EXPECT_EQ(TDownloadQueue::OutputPath(d + "/missing"), d + "/missing/output.mp4");
}

TEST(QueueOutputPath, ReservedNamesAreSkippedUntilReleasedAndStaleMarkersCountForNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    TOutputReservation first = TOutputReservation::Reserve(d);
    ASSERT_TRUE(first.Held());
    EXPECT_EQ(first.Path(), d + "/output.mp4");
    EXPECT_TRUE(QFileInfo::exists(d + "/.output.mp4.reserved"));
    EXPECT_TRUE(TOutputReservation::IsReserved(d + "/output.mp4"));
    // The converter has not made its file yet; the next search passes the name all the same.
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output (2).mp4");
    TOutputReservation second = TOutputReservation::Reserve(d);
    EXPECT_EQ(second.Path(), d + "/output (2).mp4");
    // Nothing but the markers is left in the folder (no temporary names).
    EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({".output (2).mp4.reserved", ".output.mp4.reserved"}));

    // Released with no file made (a run that failed at once): the gap is filled again.
    first.Release();
    EXPECT_FALSE(QFileInfo::exists(d + "/.output.mp4.reserved"));
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output.mp4");

    // A marker that nobody holds was left by a program that was killed: it counts for nothing,
    // and the next reservation takes its place.
    {
        QFile stale(d + "/.output.mp4.reserved");
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(TOutputReservation::IsReserved(d + "/output.mp4"));
    EXPECT_EQ(TDownloadQueue::OutputPath(d), d + "/output.mp4");
    TOutputReservation third = TOutputReservation::Reserve(d);
    EXPECT_TRUE(third.Held());
    EXPECT_EQ(third.Path(), d + "/output.mp4");
    third.Release();
    second.Release();
    EXPECT_TRUE(QDir(d).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // A folder that takes no marker gives the free name without one.
    TOutputReservation nowhere = TOutputReservation::Reserve(d + "/missing");
    EXPECT_FALSE(nowhere.Held());
    EXPECT_EQ(nowhere.Path(), d + "/missing/output.mp4");
}

TEST(QueueOutputPath, ConcurrentReservationsNeverShareAName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    constexpr int Threads = 8;
    constexpr int Each = 25;
    std::vector<std::vector<TOutputReservation>> held(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i)
                held[t].push_back(TOutputReservation::Reserve(d));
        });
    for (std::thread& thread : threads)
        thread.join();
    QSet<QString> names;
    for (const auto& list : held)
        for (const TOutputReservation& r : list) {
            EXPECT_TRUE(r.Held());
            names.insert(r.Path());
        }
    EXPECT_EQ(names.size(), Threads * Each) << "two reservations share a name";
}

TEST_F(QueueTest, TheConverterNeverWaitsOnItsOverwriteQuestion) {
    // The name is free when the run starts, and taken (by a program that knows no markers)
    // before the converter creates its file: it must end, not ask and wait.
    slow.ServeFolder(Stream().Folder(), 1500);
    Window w(out.path());
    w.list.Ekle(SlowUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return w.queue->RunPending(); }));
    {
        QFile other(out.filePath("output.mp4"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("someone else's file");
    }
    ASSERT_TRUE(w.WaitIdle(30000)) << "the converter waits on its overwrite question";
    EXPECT_EQ(w.Status(0), TDownloadQueue::StatusError);
    QFile other(out.filePath("output.mp4"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), "someone else's file") << "the converter overwrote a file";
}

TEST_F(QueueTest, TwoQueuesStartedAtTheSameMomentIntoOneFolderSaveTwoFiles) {
    // Two windows (as of two copies of the program) on one folder: the first free name is
    // chosen by both at once, seconds before either converter creates its file.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        Window a(folder.path());
        Window b(folder.path());
        a.list.Ekle(SlowUrl());
        b.list.Ekle(slow.Url("http://", "/index.m3u8?b"));
        a.queue->Button1Click();
        b.queue->Button1Click();
        ASSERT_TRUE(a.WaitIdle());
        ASSERT_TRUE(b.WaitIdle());
        EXPECT_EQ(a.Status(0), TDownloadQueue::StatusComplete) << qPrintable(a.view.log.join('\n'));
        EXPECT_EQ(b.Status(0), TDownloadQueue::StatusComplete) << qPrintable(b.view.log.join('\n'));
        EXPECT_EQ(FilesIn(folder.path()), QStringList({"output (2).mp4", "output.mp4"}));
        ExpectStream(folder.filePath("output.mp4"));
        ExpectStream(folder.filePath("output (2).mp4"));
        // The markers went with the runs.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Hidden | QDir::Files).size(), 2);
    }
}

TEST_F(QueueTest, EmptyListDoesNothing) {
    Window w(out.path());
    w.view.log << "earlier";
    w.queue->Button1Click();
    EXPECT_FALSE(w.queue->Running());
    EXPECT_FALSE(w.view.running);
    EXPECT_EQ(w.view.beeps, 0);
    EXPECT_EQ(w.view.logClears, 0);
    EXPECT_FALSE(w.view.logShown);
    EXPECT_EQ(w.view.log, QStringList({"earlier"}));
}

TEST_F(QueueTest, ThreeEntriesRunOneAfterAnotherAndAgainIntoTheNextNames) {
    Window w(out.path());
    w.list.Ekle(FastUrl());
    w.list.Ekle(fast.Url("http://", "/index.m3u8?second"));
    w.list.Ekle(Stream().Playlist());

    w.queue->Button1Click();
    EXPECT_TRUE(w.view.running);
    EXPECT_TRUE(w.view.logShown);
    EXPECT_EQ(w.view.logClears, 1);
    EXPECT_EQ(w.Status(0), "Downloading...");
    EXPECT_EQ(w.Status(1), "");
    ASSERT_TRUE(w.WaitIdle());

    EXPECT_EQ(w.changes, QStringList({"0:Downloading...", "0:Complete", "1:Downloading...",
                                      "1:Complete", "2:Downloading...", "2:Complete"}));
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_FALSE(w.view.running);
    EXPECT_EQ(FilesIn(out.path()), QStringList({"output (2).mp4", "output (3).mp4", "output.mp4"}));
    for (const QString& name : FilesIn(out.path()))
        ExpectStream(out.filePath(name));
    EXPECT_GT(w.view.log.size(), 3) << "the converter's output reaches the log";
    EXPECT_FALSE(w.view.log.contains("Execution Error!"));

    // A second queue clears every status and fills the next free names.
    w.queue->Button1Click();
    EXPECT_EQ(w.view.logClears, 2);
    EXPECT_EQ(w.Status(0), "Downloading...");
    EXPECT_EQ(w.Status(1), "");
    EXPECT_EQ(w.Status(2), "");
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.view.beeps, 2);
    EXPECT_EQ(FilesIn(out.path()).size(), 6);
    for (const char* name : {"output (4).mp4", "output (5).mp4", "output (6).mp4"})
        ExpectStream(out.filePath(name));
    EXPECT_TRUE(boxes.empty());
}

// A folder and a FIFO under the first names: the run goes to the next free name and ends,
// instead of the converter waiting at its overwrite question.
TEST_F(QueueTest, NamesTakenByAFolderOrAFifoAreSkipped) {
    ASSERT_TRUE(QDir(out.path()).mkdir("output.mp4"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(out.filePath("output (2).mp4")).constData(), 0600), 0);
    Window w(out.path());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle(20000)) << "the converter hangs on a taken name";
    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(FilesIn(out.path()), QStringList({"output (3).mp4"}));
    ExpectStream(out.filePath("output (3).mp4"));
    EXPECT_TRUE(QFileInfo(out.filePath("output.mp4")).isDir());
}

TEST_F(QueueTest, StopMarksTheRunningEntryAbortedOnceItHasEnded) {
    Window w(out.path());
    w.list.Ekle(FastUrl());
    w.list.Ekle(SlowUrl());
    w.list.Ekle(fast.Url("http://", "/index.m3u8?third"));

    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Downloading...");

    w.queue->Button1Click(); // STOP
    // Idle at once, while the converter is still ending.
    EXPECT_FALSE(w.view.running);
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_TRUE(w.queue->RunPending());
    EXPECT_EQ(w.Status(1), "Downloading...");

    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Aborted");
    EXPECT_EQ(w.Status(2), "");
    EXPECT_EQ(w.history[2], QStringList({""}));
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_EQ(fast.RequestCount(), 1 + Stream().SegmentCount()) << "the third never started";

    // Now a new queue starts from the first entry, and the stopped run's end is not its.
    w.list.Delete(1);
    w.queue->Button1Click();
    EXPECT_TRUE(w.view.running);
    EXPECT_EQ(w.Status(0), "Downloading...");
    EXPECT_EQ(w.Status(1), "");
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Complete");
    EXPECT_EQ(w.view.beeps, 2);
}

TEST_F(QueueTest, DownloadRightAfterStopStartsTheNewQueueOnceTheStoppedRunHasEnded) {
    // The stopped converter is given time to finish its file: one that takes a while (here a
    // server that holds each segment) keeps the stopped run going after STOP.
    Window w(out.path());
    w.list.Ekle(SlowUrl());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
    w.queue->Button1Click(); // STOP
    ASSERT_TRUE(w.queue->RunPending());
    const int fastRequests = fast.RequestCount();

    // Ready for the next Download at once: it starts a queue ...
    w.queue->Button1Click();
    EXPECT_TRUE(w.queue->Running());
    EXPECT_TRUE(w.view.running);
    EXPECT_EQ(w.view.logClears, 2);
    EXPECT_EQ(w.Status(0), "Downloading...");
    EXPECT_EQ(Progress(w, 0), "waiting for the stopped download to end");
    EXPECT_EQ(w.Status(1), "");
    // ... whose first converter waits for the stopped run's end, which is not taken for its own.
    EXPECT_TRUE(w.queue->AwaitingStoppedRun());
    ASSERT_TRUE(WaitUntil([&] { return !w.queue->AwaitingStoppedRun(); }, kRunTimeoutMs));
    EXPECT_TRUE(w.queue->Running());
    EXPECT_EQ(w.Status(0), "Downloading...");
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Complete");
    EXPECT_GT(fast.RequestCount(), fastRequests);
    // The first entry never read "Aborted" in the new queue, and both files are whole.
    EXPECT_EQ(w.history[0].mid(w.history[0].lastIndexOf("")),
              QStringList({"", "Downloading...", "Complete"}));
    EXPECT_EQ(w.view.beeps, 2);
    EXPECT_EQ(w.view.log.count("Execution Error!"), 0);
    ExpectStream(out.filePath("output (2).mp4"));

    // STOP again while the new queue still waits: it ends without starting anything, and the
    // stopped run's end starts nothing either.
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
    slow.ClearRequests();
    ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
    w.queue->Button1Click(); // STOP
    w.queue->Button1Click(); // Download
    ASSERT_TRUE(w.queue->AwaitingStoppedRun());
    w.queue->Button1Click(); // STOP
    EXPECT_FALSE(w.queue->Running());
    EXPECT_EQ(w.Status(0), "");
    EXPECT_EQ(Progress(w, 0), "");
    const int slowRequests = slow.RequestCount();
    ASSERT_TRUE(w.WaitIdle());
    testsupport::PumpEvents(1000);
    EXPECT_EQ(slow.RequestCount(), slowRequests) << "a converter started after the last STOP";
    EXPECT_EQ(w.Status(0), "");
    EXPECT_EQ(w.Status(1), "");
}

TEST_F(QueueTest, LocalPlaylistsAwkwardNamesAndAFailingAddress) {
    // A destination with blanks and non-ASCII letters, a local playlist whose name holds a
    // double quote that would otherwise hand the converter an option of its own, and an
    // address the server does not have.
    const QString destination = out.filePath("Zielordner mit Lücken ÄÖÜ");
    ASSERT_TRUE(QDir().mkpath(destination));
    QTemporaryDir in;
    ASSERT_TRUE(in.isValid());
    const QString quoted = Stream().CopyTo(in.filePath("ein \"Ordner\""), "x\" -t 1 -y \"y.m3u8");
    ASSERT_FALSE(quoted.isEmpty());

    Window w(destination);
    w.list.Ekle(Stream().Playlist());
    w.list.Ekle(fast.Url("http://", "/missing.m3u8"));
    w.list.Ekle(quoted);
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());

    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Error");
    EXPECT_EQ(w.Status(2), "Complete");
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_TRUE(w.view.log.join("\n").contains("404")) << qPrintable(w.view.log.join("\n"));
    EXPECT_FALSE(w.view.log.contains("Execution Error!"));
    EXPECT_EQ(FilesIn(destination), QStringList({"output (2).mp4", "output.mp4"}));
    ExpectStream(destination + "/output.mp4");
    ExpectStream(destination + "/output (2).mp4");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QueueTest, ADestinationThatCannotBeMadeIsAnError) {
    // A missing folder is made when the queue starts; one below a plain file can't be.
    QFile blocker(out.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Window w(out.filePath("blocker/sub"));
    w.list.Ekle(Stream().Playlist());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(w.Status(1), "");
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_EQ(FilesIn(out.path()), QStringList({"blocker"}));
}

TEST_F(QueueTest, MissingConverterEndsTheQueueWithAnExecutionError) {
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(emptyPath.path()));

    Window w(out.path());
    w.list.Ekle(Stream().Playlist());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    const bool idle = w.WaitIdle();
    qputenv("PATH", savedPath);
    ASSERT_TRUE(idle);

    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(Progress(w, 0), "converter could not be started");
    EXPECT_EQ(w.history[1], QStringList({""})) << "later entries are untouched";
    EXPECT_TRUE(w.view.log.contains("Execution Error!"));
    EXPECT_FALSE(w.view.running);
    EXPECT_EQ(w.view.beeps, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_TRUE(boxes[0].text.startsWith("ECreateProcessError\r\nError creating Process: "
                                         "ffmpeg.exe -i \""))
        << qPrintable(boxes[0].text);
    EXPECT_EQ(fast.RequestCount(), 0);
    EXPECT_TRUE(FilesIn(out.path()).isEmpty());
}

// A run that fails once its converter is going (here a line for its input can't be encoded)
// is not a start that failed: the entry says what did.
TEST_F(QueueTest, ARunThatFailsAfterItsStartSaysSo) {
    testsupport::HlsServer slowServer(Stream());
    slowServer.SetSegmentDelay(300);
    Window w(out.path());
    // The queue gives its converter no input; this test writes to it to make the run fail.
    w.runner.SetNoInput(false);
    w.runner.SetOnCharEncoding([](TDosCommand*, const QString&, QIODevice&) {
        throw Exception(QStringLiteral("encoder broke\nsecond line"));
    });
    w.list.Ekle(slowServer.Url());
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return w.runner.IsRunning(); }, kRunTimeoutMs));
    w.runner.SendLine(QStringLiteral("x"), true);
    const bool idle = w.WaitIdle();
    // A failure of the runner's own does not end the child: this test does.
    if (const pid_t pid = w.runner.ProcessInformation().dwProcessId; pid > 0)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(idle);
    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(Progress(w, 0), "converter run failed: encoder broke");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains("encoder broke")) << qPrintable(boxes[0].text);
}

TEST_F(QueueTest, ARunnerThatRefusesToStartEndsTheQueueInsteadOfHangingIt) {
    Window w(out.path());
    w.list.Ekle(FastUrl());
    w.list.Ekle(Stream().Playlist());
    // A run the queue did not start keeps the runner busy.
    w.runner.SetCommandLine(
        TDownloadQueue::ConverterCommandLine(SlowUrl(), out.filePath("other.mp4")));
    w.runner.Execute();

    w.queue->Button1Click();
    EXPECT_FALSE(w.view.running);
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(w.Status(1), "");
    EXPECT_EQ(w.view.log, QStringList({"Execution Error!", "DosCommand still running"}));

    // That run's end is not taken for the queue's.
    w.runner.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !w.runner.IsRunning(); }, kRunTimeoutMs));
    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(w.Status(1), "");
    EXPECT_EQ(w.view.beeps, 1);
    EXPECT_EQ(fast.RequestCount(), 0);
}

TEST_F(QueueTest, ChangesDuringARunAreTakenUp) {
    // While the first entry runs: an entry is added, a later one edited, and the destination
    // changed. The same queue reaches all of them, and later entries go to the new folder.
    const QString second = out.filePath("second");
    ASSERT_TRUE(QDir().mkpath(second));
    Window w(out.path());
    w.list.Ekle(SlowUrl());
    w.list.Ekle(fast.Url("http://", "/not-yet-edited.m3u8"));
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
    w.list.Ekle(Stream().Playlist());
    w.list.SetCaption(1, FastUrl());
    w.view.destination = second;
    ASSERT_TRUE(w.WaitIdle());

    EXPECT_EQ(w.Status(0), "Complete");
    EXPECT_EQ(w.Status(1), "Complete");
    EXPECT_EQ(w.Status(2), "Complete");
    EXPECT_EQ(FilesIn(out.path()), QStringList({"output.mp4"}));
    EXPECT_EQ(FilesIn(second), QStringList({"output (2).mp4", "output.mp4"}));
    EXPECT_EQ(w.view.beeps, 1);
}

TEST_F(QueueTest, DeletingEntriesDuringARunKeepsEveryStatusOnItsOwnEntry) {
    // An entry before the running one goes: the running one still gets its own status.
    {
        Window w(out.filePath("a"));
        ASSERT_TRUE(QDir().mkpath(out.filePath("a")));
        w.list.Ekle(Stream().Playlist());
        w.list.Ekle(SlowUrl());
        w.list.Ekle(FastUrl());
        w.queue->Button1Click();
        ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
        w.list.Delete(0);
        EXPECT_EQ(w.queue->CurrentIndex(), 0);
        ASSERT_TRUE(w.WaitIdle());
        EXPECT_EQ(w.list.Caption(0), SlowUrl());
        EXPECT_EQ(w.history[0], QStringList({"", "Downloading...", "Complete"}));
        EXPECT_EQ(w.history[1], QStringList({"", "Downloading...", "Complete"}));
        EXPECT_EQ(FilesIn(out.filePath("a")).size(), 3);
    }
    // The running entry goes: its converter stops, and the next entry runs.
    {
        slow.ClearRequests();
        Window w(out.filePath("b"));
        ASSERT_TRUE(QDir().mkpath(out.filePath("b")));
        w.list.Ekle(SlowUrl());
        w.list.Ekle(FastUrl());
        w.queue->Button1Click();
        ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
        w.list.Delete(0);
        ASSERT_TRUE(w.WaitIdle());
        ASSERT_EQ(w.list.Count(), 1);
        EXPECT_EQ(w.history[0], QStringList({"", "Downloading...", "Complete"}));
        EXPECT_EQ(w.view.beeps, 1);
        EXPECT_LT(slow.RequestCount(), 1 + Stream().SegmentCount()) << "stopped early";
        // The stopped converter left a partial file or none; the next one chose after it.
        const QStringList files = FilesIn(out.filePath("b"));
        ASSERT_FALSE(files.isEmpty());
        ExpectStream(out.filePath(files.size() == 1 ? "b/output.mp4" : "b/output (2).mp4"));
    }
    // "Delete All" ends the queue as STOP does.
    {
        slow.ClearRequests();
        fast.ClearRequests();
        Window w(out.filePath("c"));
        ASSERT_TRUE(QDir().mkpath(out.filePath("c")));
        w.list.Ekle(SlowUrl());
        w.list.Ekle(FastUrl());
        w.queue->Button1Click();
        ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
        w.list.Clear();
        EXPECT_FALSE(w.view.running);
        EXPECT_EQ(w.view.beeps, 1);
        ASSERT_TRUE(w.WaitIdle());
        EXPECT_EQ(w.view.beeps, 1);
        EXPECT_EQ(fast.RequestCount(), 0) << "the entry after the running one never ran";
    }
}

namespace {

// Processes whose command line mentions text: the converter runs started for one folder.
int ProcessesMentioning(const QString& text) {
    int found = 0;
    QDirIterator it("/proc", {}, QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile cmdline(it.next() + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        if (QString::fromUtf8(cmdline.readAll()).contains(text))
            ++found;
    }
    return found;
}

} // namespace

TEST_F(QueueTest, ClosingTheWindowEndsTheConverter) {
    const QString destination =
        out.filePath("closing-" + QString::number(QCoreApplication::applicationPid()));
    ASSERT_TRUE(QDir().mkpath(destination));
    {
        Window w(destination);
        w.list.Ekle(SlowUrl());
        w.queue->Button1Click();
        ASSERT_TRUE(WaitUntil([&] { return slow.RequestCount() > 0; }, kRunTimeoutMs));
        ASSERT_EQ(ProcessesMentioning(destination), 1);
        // The window goes first, with the queue's handlers; nothing may reach it afterwards.
        w.queue.reset();
    }
    EXPECT_EQ(ProcessesMentioning(destination), 0) << "no converter outlives the window";
    const QStringList files = FilesIn(destination);
    qint64 size = files.isEmpty() ? 0 : QFileInfo(destination + "/" + files[0]).size();
    testsupport::PumpEvents(1500);
    EXPECT_EQ(files.isEmpty() ? 0 : QFileInfo(destination + "/" + files[0]).size(), size);
}

// --- What the entry tells the user: progress, truthful ends, stalls, STOP that keeps the file.

namespace {

// Long enough to be stopped half way, and to slide a live window over.
const testsupport::HlsFixture& LongStream() {
    static const testsupport::HlsFixture fixture(20);
    return fixture;
}

} // namespace

TEST(QueueStallTimeout, SettingText) {
    const struct {
        const char* text;
        int seconds;
    } cases[] = {
        {"", 60},
        {"60", 60},
        {"2", 2},
        {" 15 ", 15},
        {"0", 0},
        {"-5", 60},
        {"1.5", 60},
        {"abc", 60},
        {"10s", 60},
        {"+3", 60},
        {"007", 7},
        {"2147483647", 2147483647},
        {"99999999999999999999", 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TDownloadQueue::ParseStallTimeout(c.text), c.seconds) << c.text;
}

TEST_F(QueueTest, AMissingSegmentIsIncompleteAndTheQueueGoesOn) {
    testsupport::HlsServer gap(Stream());
    gap.SetMissingSegment(1);
    Window w(out.path());
    w.list.Ekle(gap.Url());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Incomplete");
    EXPECT_TRUE(Progress(w, 0).startsWith("1 segment missing \u00b7 "))
        << qPrintable(Progress(w, 0));
    EXPECT_EQ(w.Status(1), "Complete");
    EXPECT_TRUE(QRegularExpression("^\\d+ kB in 0:0\\d$").match(Progress(w, 1)).hasMatch())
        << qPrintable(Progress(w, 1));
    // The file holds the segments that were there: two of three seconds of 25 frames.
    QString error;
    const int packets = testsupport::CountVideoPackets(out.filePath("output.mp4"), &error);
    EXPECT_EQ(packets, (Stream().Seconds() - 1) * 25) << qPrintable(error);
}

TEST_F(QueueTest, FailuresSayWhy) {
    testsupport::HlsServer refused(Stream());
    refused.SetPlaylistStatus(403);
    testsupport::HlsServer key(Stream());
    key.SetMissingKey(true);
    const struct {
        QString url;
        QString progress;
    } cases[] = {
        {fast.Url("http://", "/nothing.m3u8"), "Server returned 404 Not Found"},
        {refused.Url(), "Server returned 403 Forbidden (access denied)"},
        {QString("http://127.0.0.1:%1/index.m3u8").arg(HttpServer::UnusedPort()),
         "Connection refused"},
        {key.Url(), "Unable to open key file " + key.Url("/key.bin")},
    };
    Window w(out.path());
    for (const auto& c : cases)
        w.list.Ekle(c.url);
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    for (int i = 0; i < int(std::size(cases)); ++i) {
        EXPECT_EQ(w.Status(i), "Error") << qPrintable(cases[i].url);
        EXPECT_EQ(Progress(w, i), cases[i].progress);
    }
    EXPECT_EQ(w.Status(int(std::size(cases))), "Complete");
}

TEST_F(QueueTest, AServerThatStallsIsStoppedAndTheQueueGoesOn) {
    testsupport::HlsServer stall(Stream());
    stall.SetStallAfterSegment(0);
    Window w(out.path());
    w.view.stallTimeout = 2;
    w.list.Ekle(stall.Url());
    w.list.Ekle(FastUrl());
    QElapsedTimer clock;
    clock.start();
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return w.Status(0) != "Downloading..."; }, kRunTimeoutMs));
    const qint64 stalledAfter = clock.elapsed();
    EXPECT_EQ(w.Status(0), "Error");
    EXPECT_EQ(Progress(w, 0), "no data for 2 s, stopped");
    // Two silent seconds, up to one more for the runner's one-second count, and the grace the
    // converter gets to finish its file.
    EXPECT_LT(stalledAfter, 12000);
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(1), "Complete");
}

TEST_F(QueueTest, NoStallWatchdogWhenTheSettingIsZero) {
    testsupport::HlsServer stall(Stream());
    stall.SetStallAfterSegment(0);
    Window w(out.path());
    w.view.stallTimeout = 0;
    w.list.Ekle(stall.Url());
    w.queue->Button1Click();
    testsupport::PumpEvents(4000);
    EXPECT_EQ(w.Status(0), "Downloading...");
    EXPECT_EQ(w.runner.MaxTimeAfterLastOutput(), 0);
    w.queue->Button1Click(); // STOP
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Aborted");
}

TEST_F(QueueTest, ASlowStreamShowsItsPercentageRiseThenItsSummary) {
    ASSERT_TRUE(LongStream().Ok()) << qPrintable(LongStream().Error());
    testsupport::HlsServer slowServer(LongStream());
    slowServer.SetSegmentDelay(150);
    Window w(out.path());
    // One connection: the relay's reading ahead would take the delays all at once.
    w.view.connections = 1;
    w.list.Ekle(slowServer.Url());
    QStringList texts;
    QObject::connect(&w.list, &TDownloadList::changed, [&](int first, int) {
        const QString text = w.list.Progress(0);
        if (first == 0 && !text.isEmpty() && (texts.isEmpty() || texts.last() != text))
            texts << text;
    });
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Complete");
    ASSERT_GE(texts.size(), 3) << qPrintable(texts.join(" | "));
    EXPECT_EQ(texts.first(), "starting\u2026");
    const QRegularExpression running(
        "^(\\d+)%( \u00b7 [0-9.]+ [kM]B \u00b7 [0-9.]+ [kM]?B/s)?( \u00b7 \\d+:\\d\\d left)?$");
    std::vector<int> percents;
    for (qsizetype i = 1; i + 1 < texts.size(); ++i) {
        const QRegularExpressionMatch m = running.match(texts[i]);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(texts[i]);
        percents.push_back(m.captured(1).toInt());
    }
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << qPrintable(texts.join(" | "));
    EXPECT_GE(percents.size(), 2u);
    EXPECT_LT(percents.front(), percents.back());
    EXPECT_TRUE(QRegularExpression("^[0-9.]+ [kM]B in 0:0\\d$").match(texts.last()).hasMatch())
        << qPrintable(texts.last());
}

namespace {

// The percentage at the head of a running text, -1 when there is none.
int RunningPercent(const QString& text) {
    const QRegularExpressionMatch m = QRegularExpression("^(\\d+)% ").match(text);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

TEST_F(QueueTest, StopInTheMiddleKeepsAPlayableFileOfWhatWasSaved) {
    ASSERT_TRUE(LongStream().Ok()) << qPrintable(LongStream().Error());
    testsupport::HlsServer slowServer(LongStream());
    slowServer.SetSegmentDelay(150);
    Window w(out.path());
    w.list.Ekle(slowServer.Url());
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return RunningPercent(Progress(w, 0)) >= 25; }, kRunTimeoutMs))
        << qPrintable(Progress(w, 0));
    w.queue->Button1Click(); // STOP
    EXPECT_FALSE(w.view.running) << "idle at once";
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Aborted");
    EXPECT_TRUE(QRegularExpression("^stopped at \\d+% \u00b7 [0-9.]+ [kM]B kept$")
                    .match(Progress(w, 0))
                    .hasMatch())
        << qPrintable(Progress(w, 0));
    QString error;
    const int packets = testsupport::CountVideoPackets(out.filePath("output.mp4"), &error);
    EXPECT_GE(packets, LongStream().Seconds() * 25 / 5) << qPrintable(error);
    EXPECT_LT(packets, LongStream().Seconds() * 25) << "it was stopped before the end";
    const testsupport::MediaInfo info = testsupport::Probe(out.filePath("output.mp4"));
    EXPECT_TRUE(info.ok) << qPrintable(info.error);
}

TEST_F(QueueTest, ALiveStreamIsRecordedUntilStopAndThenPlays) {
    ASSERT_TRUE(LongStream().Ok()) << qPrintable(LongStream().Error());
    testsupport::HlsServer live(LongStream());
    live.SetLive(3, 1000);
    Window w(out.path());
    w.list.Ekle(live.Url());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    const QRegularExpression running("^live \u00b7 0:00:(\\d\\d)( \u00b7 [0-9.]+ [kM]B)?$");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QRegularExpressionMatch m = running.match(Progress(w, 0));
            return m.hasMatch() && m.captured(1).toInt() >= 4;
        },
        kRunTimeoutMs))
        << qPrintable(Progress(w, 0));
    EXPECT_EQ(w.Status(0), "Downloading...") << "a live stream has no end of its own";
    EXPECT_EQ(w.Status(1), "");
    w.queue->Button1Click(); // STOP
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Status(0), "Aborted");
    EXPECT_EQ(w.Status(1), "");
    EXPECT_TRUE(QRegularExpression("^recorded 0:00:\\d\\d \u00b7 [0-9.]+ [kM]B kept$")
                    .match(Progress(w, 0))
                    .hasMatch())
        << qPrintable(Progress(w, 0));
    QString error;
    EXPECT_GE(testsupport::CountVideoPackets(out.filePath("output.mp4"), &error), 4 * 25)
        << qPrintable(error);
    const testsupport::MediaInfo info = testsupport::Probe(out.filePath("output.mp4"));
    EXPECT_TRUE(info.ok) << qPrintable(info.error);
    EXPECT_EQ(info.codecs, QStringList({"h264", "aac"}));
}

TEST_F(QueueTest, DeletingTheRunningEntryKeepsItsFilePlayableAndGoesOn) {
    ASSERT_TRUE(LongStream().Ok()) << qPrintable(LongStream().Error());
    testsupport::HlsServer slowServer(LongStream());
    slowServer.SetSegmentDelay(150);
    Window w(out.path());
    w.list.Ekle(slowServer.Url());
    w.list.Ekle(FastUrl());
    w.queue->Button1Click();
    ASSERT_TRUE(WaitUntil([&] { return RunningPercent(Progress(w, 0)) >= 20; }, kRunTimeoutMs))
        << qPrintable(Progress(w, 0));
    w.list.Delete(0);
    ASSERT_TRUE(w.WaitIdle());
    ASSERT_EQ(w.list.Count(), 1);
    EXPECT_EQ(w.Status(0), "Complete");
    QString error;
    const int packets = testsupport::CountVideoPackets(out.filePath("output.mp4"), &error);
    EXPECT_GT(packets, 0) << qPrintable(error);
    EXPECT_LT(packets, LongStream().Seconds() * 25);
    ExpectStream(out.filePath("output (2).mp4"));
}

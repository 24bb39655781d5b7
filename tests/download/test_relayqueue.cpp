// The queue with the relay in front of the real ffmpeg, against a server that misbehaves as real
// ones do: whole files on bad connections, streams that need headers, and stops and stalls
// that keep a file that plays.

#include "download/downloadlist.h"
#include "download/queue.h"
#include "support/hlsfixture.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "qtprint.h"
#include "queuewindow.h"

#include <gtest/gtest.h>

#include <optional>

using testsupport::HlsLab;
using testsupport::HlsStream;
using testsupport::StreamOptions;
using testsupport::WaitUntil;

namespace {

// Upper bound for a whole queue run to go idle; tests with shorter streams pass their own, smaller
// limit.
constexpr int kRunTimeoutMs = 90000;

// Makes the protected WaitIdle callable from the tests and gives it kRunTimeoutMs as the default.
struct Window : testsupport::QueueWindow {
    using QueueWindow::QueueWindow;
    bool WaitIdle(int timeoutMs = kRunTimeoutMs) { return QueueWindow::WaitIdle(timeoutMs); }
};

// Every test writes its outputs into out and fetches its streams from lab, so both live for the
// whole test.
class RelayQueueTest : public ::testing::Test {
protected:
    // Fails at once when either could not be set up, since every later step would only fail with a
    // less clear message.
    void SetUp() override {
        ASSERT_TRUE(out.isValid());
        ASSERT_TRUE(lab.Ok()) << qPrintable(lab.Error());
    }
    QTemporaryDir out;
    HlsLab lab;
};

// Five items run in one queue: four meet faults that retries or headers can overcome and must end
// complete, and the fifth has a segment that stays missing.
TEST_F(RelayQueueTest, BadConnectionsAndCheckedHeadersEndCompleteWithEveryFrame) {
    StreamOptions options;
    options.seconds = 4;
    HlsStream stream(options);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    // The same options, now with .png segment names, give a second stream whose segments do not
    // look like video by their extension.
    options.segmentExtension = QStringLiteral(".png");
    HlsStream pictures(options);
    ASSERT_TRUE(pictures.Ok()) << qPrintable(pictures.Error());
    // One folder is served under four prefixes, so each prefix can carry its own faults while the
    // expected packet count stays the same.
    for (const char* prefix : {"/cut/", "/busy/", "/headers/", "/gone/"})
        lab.Serve(stream.Folder(), prefix);
    lab.Serve(pictures.Folder(), "/pictures/");
    // Every other segment's connection cut halfway once; every other one 503 once.
    for (int i = 0; i < stream.SegmentCount(); i += 2) {
        // Even indices are cut under /cut/ and the following odd index is answered 503 under
        // /busy/; with four segments, /cut/ faults 0 and 2 and /busy/ faults 1 and 3.
        ASSERT_TRUE(lab.SetSegmentFault("/cut/index.m3u8", i, HlsLab::Fault::CutHalfway()));
        ASSERT_TRUE(lab.SetSegmentFault("/busy/index.m3u8", i + 1, HlsLab::Fault::Unavailable()));
    }
    // Only requests under /headers/ are checked: Referer must match exactly, while Cookie only has
    // to contain token=abc, which the item's "a=b; token=abc" does.
    lab.RequireHeader("Referer", "https://site.example/", HlsLab::Match::Equals, "/headers/");
    lab.RequireHeader("Cookie", "token=abc", HlsLab::Match::Contains, "/headers/");
    // A segment gone for good, the one thing that can't be mended.
    ASSERT_TRUE(lab.SetSegmentFault("/gone/index.m3u8", 2, HlsLab::Fault::NotFound()));

    Window w(out.path());
    for (const char* prefix : {"/cut/", "/busy/", "/pictures/", "/headers/", "/gone/"})
        w.list.Ekle(lab.Url(QString::fromLatin1(prefix) + "index.m3u8"));
    // Index 3 is the /headers/ item, following the order of the Ekle calls: cut 0, busy 1,
    // pictures 2, headers 3, gone 4.
    w.list.SetHeaders(3, {{"Referer", "https://site.example/"}, {"Cookie", "a=b; token=abc"}});
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());

    // Outputs are numbered from 1, so item i is checked in Output(i + 1), and each must hold as
    // many video packets as the stream made.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w.list.Status(i), "Complete") << i << ": " << qPrintable(w.list.Progress(i));
        QString error;
        EXPECT_EQ(testsupport::CountVideoPackets(w.Output(i + 1), &error),
                  stream.ExpectedVideoPackets())
            << i << ": " << qPrintable(error);
    }
    // The /gone/ item cannot be mended, so it ends Incomplete, and its progress text opens with
    // the count of missing segments.
    EXPECT_EQ(w.list.Status(4), "Incomplete");
    EXPECT_TRUE(w.list.Progress(4).startsWith(QStringLiteral("1 segment missing \u00b7 ")))
        << qPrintable(w.list.Progress(4));
    // The log names the stream's addresses, never the relay's.
    EXPECT_TRUE(w.view.log.filter(QStringLiteral("/cut/seg")).size() > 0)
        << qPrintable(w.view.log.join('\n'));
    // The pattern matches a loopback address followed by a 32-hex-digit path part, the form in
    // which relay addresses appear.
    EXPECT_EQ(w.view.log.filter(QRegularExpression("127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}/")).size(),
              0);
}

// Two rounds in the same folder: with the default connection count the converter reads from the
// relay, and with 0 it reads the stream's own address.
TEST_F(RelayQueueTest, TheCommandLineNamesTheRelayOnlyWhileItIsOn) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    const QString url = lab.Url("/index.m3u8");
    for (const int connections : {TDownloadQueue::DefaultConnections, 0}) {
        Window w(out.path());
        w.view.connections = connections;
        w.list.Ekle(url);
        w.queue->Button1Click();
        // Taken right after the start, while the run is under way.
        const QString commandLine = w.runner.CommandLine();
        ASSERT_TRUE(w.WaitIdle());
        EXPECT_EQ(w.list.Status(0), "Complete") << qPrintable(w.list.Progress(0));
        EXPECT_EQ(w.list.Caption(0), url);
        // The stream's address reaches the command line only when connections is 0; in the other
        // round the input is the relay's loopback address, as the next check requires of both
        // rounds.
        EXPECT_EQ(commandLine.contains(url), connections == 0) << qPrintable(commandLine);
        EXPECT_TRUE(commandLine.startsWith("ffmpeg.exe -i \"http://127.0.0.1:"));
        // The rounds share out, so whichever runs second finds output.mp4 already there and writes
        // output (2).mp4.
        EXPECT_TRUE(commandLine.endsWith(" -c copy -bsf:a aac_adtstoasc \"" + out.path() +
                                         "/output.mp4\"") ||
                    commandLine.endsWith(" -c copy -bsf:a aac_adtstoasc \"" + out.path() +
                                         "/output (2).mp4\""))
            << qPrintable(commandLine);
    }
}

// A live playlist with a two-segment window of 10 s segments lets the converter take what is there
// and then wait about 10 s for the next reload.
TEST_F(RelayQueueTest, StopOnALiveStreamOfLongSegmentsKeepsAFileThatPlays) {
    StreamOptions options;
    options.seconds = 40;
    options.segmentSeconds = 10;
    HlsStream stream(options);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    HlsLab::LiveOptions live;
    live.window = 2;
    live.segmentMs = 10000;
    ASSERT_TRUE(lab.SetLive("/live.m3u8", "/index.m3u8", live));

    Window w(out.path());
    w.list.Ekle(lab.Url("/live.m3u8"));
    w.queue->Button1Click();
    // The converter has taken the window's segments and now waits for the next reload.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return w.view.log.filter(QStringLiteral("seg001")).size() > 0 &&
                   w.list.Progress(0).startsWith(QStringLiteral("live"));
        },
        30000))
        << qPrintable(w.view.log.join('\n'));
    // Stop is pressed 1.5 s into that wait rather than at its very start.
    QThread::msleep(1500);
    QElapsedTimer clock;
    clock.start();
    // The second click on the same button stops the running queue.
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle(30000));
    // Ended by the closed playlist, within the grace that reaches past one reload.
    EXPECT_LT(clock.elapsed(), TDownloadQueue::StopGraceMs + 10000 + 2000);
    // A stopped item is Aborted, yet the progress reports what was recorded and the file holds
    // video packets.
    EXPECT_EQ(w.list.Status(0), "Aborted");
    EXPECT_TRUE(w.list.Progress(0).startsWith(QStringLiteral("recorded ")))
        << qPrintable(w.list.Progress(0));
    QString error;
    EXPECT_GT(testsupport::CountVideoPackets(w.Output(1), &error), 0) << qPrintable(error);
}

// Segment 2 sends half its bytes and then holds the connection open with no more data.
TEST_F(RelayQueueTest, AStallInTheMiddleOfASegmentLeavesAFileThatPlays) {
    StreamOptions options;
    options.seconds = 4;
    HlsStream stream(options);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    ASSERT_TRUE(lab.SetSegmentFault("/index.m3u8", 2, HlsLab::Fault::StallHalfway()));

    Window w(out.path());
    // With a 2 s stall limit, the item stops with an error whose text repeats that number.
    w.view.stallTimeout = 2;
    w.list.Ekle(lab.Url("/index.m3u8"));
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle(30000));
    EXPECT_EQ(w.list.Status(0), "Error");
    EXPECT_EQ(w.list.Progress(0), "no data for 2 s, stopped");
    QString error;
    const int packets = testsupport::CountVideoPackets(w.Output(1), &error);
    EXPECT_GT(packets, 0) << qPrintable(error);
    // Some packets but not all: what came before the stall is kept in a file that can be read.
    EXPECT_LT(packets, stream.ExpectedVideoPackets());
    lab.ReleaseStalls();
}

} // namespace

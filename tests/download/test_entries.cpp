// Entries a user manages, through the real queue: the real runner starting ffmpeg, the relay,
// and streams served by the local misbehaving server on 127.0.0.1. Headers pasted as a cURL
// command reach a server that demands them, a chosen variant is the one saved, "Download
// Unfinished" leaves complete entries alone, and the destination is made before anything runs.

#include "download/addurlrules.h"
#include "download/downloadlist.h"
#include "download/qualitychoices.h"
#include "download/queue.h"
#include "relay/fetch.h"
#include "support/hlsfixture.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "qtprint.h"
#include "queuewindow.h"

#include <gtest/gtest.h>

#include <optional>

using testsupport::HlsLab;
using testsupport::HlsStream;
using testsupport::StreamKind;
using testsupport::StreamOptions;
using testsupport::WaitUntil;

namespace {

constexpr int kRunTimeoutMs = 90000;

struct Window : testsupport::QueueWindow {
    using QueueWindow::QueueWindow;
    bool WaitIdle() { return QueueWindow::WaitIdle(kRunTimeoutMs); }
};

QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// The height of the saved video, as ffprobe reads it; -1 when it can't.
int VideoHeight(const QString& file) {
    QString error;
    const QByteArray out = testsupport::RunTool(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
         QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=height"),
         QStringLiteral("-of"), QStringLiteral("csv=p=0"), file},
        error);
    bool ok = false;
    const int height = out.trimmed().toInt(&ok);
    return error.isEmpty() && ok ? height : -1;
}

// One small stream per test program: ffmpeg takes a moment to make it.
const HlsStream& Plain() {
    static const HlsStream stream;
    return stream;
}

class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Plain().Ok()) << qPrintable(Plain().Error());
        ASSERT_TRUE(lab.Ok()) << qPrintable(lab.Error());
        ASSERT_TRUE(out.isValid());
        lab.Serve(Plain().Folder());
    }
    QTemporaryDir out;
    HlsLab lab;
};

TEST_F(Entries, PastedHeadersReachTheServerAndUnfinishedEntriesRunAgainAlone) {
    lab.RequireHeader("Referer", "https://site.example/watch");
    lab.RequireHeader("Cookie", "session=s3cret", HlsLab::Match::Contains);
    Window w(out.path());
    const QString url = lab.Url("/index.m3u8");
    // The stream as Chromium copies its request, between two plain addresses of it.
    const QStringList pasted = {
        url + "?plain",
        "curl '" + url + "' \\",
        "  -H 'accept: */*' \\",
        "  -b 'a=1; session=s3cret' \\",
        "  -H 'referer: https://site.example/watch' \\",
        "  -H 'sec-ch-ua: \"Chromium\";v=\"124\"' \\",
        "  --compressed",
        url + "?plain2",
    };
    ASSERT_EQ(TAddUrlRules().Apply(w.list, pasted), TAddUrlRules::arAdded);
    ASSERT_EQ(w.list.Count(), 3);
    EXPECT_EQ(w.list.Caption(1), url);

    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Statuses(), (QStringList{"Error", "Complete", "Error"}));
    EXPECT_TRUE(w.list.Progress(0).contains("403")) << qPrintable(w.list.Progress(0));
    // Every request of the pasted entry carried the headers; the plain ones' had none.
    int withHeaders = 0;
    for (const HlsLab::Request& request : lab.Requests()) {
        const bool carried = request.Header("Referer") == "https://site.example/watch" &&
                             request.Header("Cookie") == "a=1; session=s3cret";
        EXPECT_EQ(carried, request.status != 403) << request.path.constData();
        withHeaders += carried ? 1 : 0;
    }
    EXPECT_GE(withHeaders, 1 + Plain().SegmentCount());
    ASSERT_EQ(w.view.ends.size(), 1u);
    EXPECT_EQ(w.view.ends[0].Text(), "1 complete, 2 failed");

    // The entry remembers the file it saved.
    const QString saved = w.list.OutputFile(1);
    EXPECT_EQ(QFileInfo(saved).absolutePath(), QFileInfo(out.path()).absoluteFilePath());
    EXPECT_EQ(VideoHeight(saved), Plain().Variants().front().height);
    const QString completeProgress = w.list.Progress(1);
    const QStringList before = FilesIn(out.path());

    // The failed entries get the headers (as their dialog gives them); only they run again,
    // the complete one between them is passed over.
    w.list.SetHeaders(0, w.list.Headers(1));
    w.list.SetHeaders(2, w.list.Headers(1));
    w.queue->DownloadUnfinished();
    EXPECT_TRUE(w.queue->Running());
    EXPECT_EQ(w.list.Status(0), "Downloading...");
    // A second start while the queue runs changes nothing.
    w.queue->DownloadUnfinished();
    EXPECT_EQ(w.view.started, (QList<int>{0, 1, 2, 0}));
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Statuses(), (QStringList{"Complete", "Complete", "Complete"}));
    EXPECT_EQ(w.view.started, (QList<int>{0, 1, 2, 0, 2}));
    EXPECT_EQ(w.list.Progress(1), completeProgress);
    EXPECT_EQ(w.list.OutputFile(1), saved);
    const QStringList after = FilesIn(out.path());
    EXPECT_EQ(after.size(), before.size() + 2) << qPrintable(after.join(", "));
    ASSERT_EQ(w.view.ends.size(), 2u);
    EXPECT_EQ(w.view.ends[1].Text(), "2 complete");

    // Nothing is unfinished now: no queue at all, not even a beep.
    const int beeps = w.view.beeps;
    w.queue->DownloadUnfinished();
    EXPECT_FALSE(w.queue->Running());
    EXPECT_EQ(w.view.beeps, beeps);
}

TEST_F(Entries, AChosenVariantIsSavedAndNoOtherVariantIsFetched) {
    StreamOptions options;
    options.kind = StreamKind::Master;
    options.width = 320;
    options.height = 240;
    const HlsStream stream(options);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    ASSERT_EQ(stream.Variants().size(), 3u);
    HlsLab master;
    ASSERT_TRUE(master.Ok());
    master.Serve(stream.Folder());

    // The choices as the "Quality" dialog reads them; the middle variant is chosen.
    const relay::TFetchResult fetched = relay::FetchText(master.Url("/master.m3u8").toStdString());
    ASSERT_TRUE(fetched.ok) << fetched.error;
    const TQualityChoices choices =
        TQualityChoices::FromPlaylist(fetched.text, fetched.finalAddress);
    ASSERT_TRUE(choices.Master());
    const HlsStream::Variant& wanted = stream.Variants()[1];
    std::optional<TQualityChoices::TChoice> chosen;
    for (const TQualityChoices::TChoice& choice : choices.Choices()) {
        if (choice.height == wanted.height)
            chosen = choice;
    }
    ASSERT_TRUE(chosen) << "no choice of height " << wanted.height;
    EXPECT_EQ(chosen->label.left(chosen->label.indexOf(' ')),
              QStringLiteral("%1x%2").arg(wanted.width).arg(wanted.height));
    master.ClearRecords();

    Window w(out.path());
    w.list.Ekle(master.Url("/master.m3u8"));
    w.list.SetVariant(0, chosen->variant);
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    ASSERT_EQ(w.list.Status(0), "Complete") << qPrintable(w.list.Progress(0));
    EXPECT_EQ(VideoHeight(w.list.OutputFile(0)), wanted.height);

    const QString wantedFolder = "/" + wanted.playlist.section('/', 0, 0) + "/";
    int fetchedOfWanted = 0;
    for (const HlsLab::Request& request : master.Requests()) {
        const QString path = QString::fromUtf8(request.path);
        if (path.startsWith(wantedFolder))
            ++fetchedOfWanted;
        else
            EXPECT_TRUE(path == "/master.m3u8" || path.startsWith("/audio/")) << qPrintable(path);
    }
    EXPECT_GE(fetchedOfWanted, 1 + wanted.segmentCount);
}

TEST_F(Entries, AMissingNestedDestinationIsMadeWhenTheQueueStarts) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const struct {
        QString destination;
        QString made;
    } cases[] = {
        {out.filePath("a/b/c"), out.filePath("a/b/c")},
        {"~/Videos/Velmora", home.filePath("Videos/Velmora")},
    };
    for (const auto& c : cases) {
        Window w(c.destination);
        w.list.Ekle(lab.Url("/index.m3u8"));
        w.queue->Button1Click();
        ASSERT_TRUE(w.WaitIdle());
        EXPECT_EQ(w.list.Status(0), "Complete") << qPrintable(w.list.Progress(0));
        EXPECT_EQ(FilesIn(c.made), QStringList{"output.mp4"}) << qPrintable(c.destination);
        EXPECT_EQ(w.list.OutputFile(0), c.made + "/output.mp4");
        EXPECT_TRUE(w.view.errors.isEmpty());
    }
    qputenv("HOME", oldHome);
}

TEST_F(Entries, ADestinationThatCannotBeMadeEndsTheQueueWithOneMessage) {
    QFile blocker(out.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString destination = out.filePath("blocker/videos");
    for (const bool unfinished : {false, true}) {
        SCOPED_TRACE(unfinished ? "Download Unfinished" : "Download");
        Window w(destination);
        for (const char* path : {"/index.m3u8", "/index.m3u8?2", "/index.m3u8?3"})
            w.list.Ekle(lab.Url(path));
        w.list.SetStatus(0, "Complete");
        if (unfinished)
            w.queue->DownloadUnfinished();
        else
            w.queue->Button1Click();
        // Ended at once: no converter was started, and the first entry the queue would have
        // run says why.
        EXPECT_FALSE(w.queue->Running());
        EXPECT_FALSE(w.queue->RunPending());
        const int first = unfinished ? 1 : 0;
        ASSERT_EQ(w.view.errors.size(), 1);
        EXPECT_EQ(w.view.errors[0],
                  "Cannot make the destination folder \"" + destination + "\": Not a directory");
        EXPECT_EQ(w.list.Status(first), "Error");
        EXPECT_EQ(w.list.Progress(first), "cannot make the destination folder: Not a directory");
        EXPECT_EQ(w.list.Status(2), QString());
        if (unfinished) {
            EXPECT_EQ(w.list.Status(0), "Complete");
        }
        EXPECT_EQ(w.view.beeps, 1);
        EXPECT_TRUE(w.view.started.isEmpty());
        EXPECT_TRUE(w.view.ends.empty()) << "the message box says it all";
        EXPECT_EQ(lab.Requests().size(), 0u);
    }
}

TEST_F(Entries, TheQueuesEndCountsHowEachEntryEnded) {
    HlsLab gaps; // the same stream with one segment gone for good
    ASSERT_TRUE(gaps.Ok());
    gaps.Serve(Plain().Folder());
    ASSERT_TRUE(gaps.SetSegmentFault("/index.m3u8", 1, HlsLab::Fault::NotFound()));
    HlsLab whole;
    ASSERT_TRUE(whole.Ok());
    whole.Serve(Plain().Folder());

    Window w(out.path());
    w.list.Ekle(whole.Url("/index.m3u8"));
    w.list.Ekle(gaps.Url("/index.m3u8"));
    w.list.Ekle(whole.Url("/missing.m3u8"));
    w.list.Ekle(whole.Url("/index.m3u8?again"));
    w.queue->Button1Click();
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(w.Statuses(), (QStringList{"Complete", "Incomplete", "Error", "Complete"}));
    EXPECT_EQ(w.view.started, (QList<int>{0, 1, 2, 3}));
    ASSERT_EQ(w.view.ends.size(), 1u);
    EXPECT_EQ(w.view.ends[0].Text(), "2 complete, 1 incomplete, 1 failed");
    EXPECT_EQ(w.view.beeps, 1);
}

} // namespace

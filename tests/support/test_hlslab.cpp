// The HLS lab seen from outside: a plain libcurl client checks each condition on real sockets,
// and ffmpeg itself downloads every stream the generator makes.
#include "support/hlsfixture.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using testsupport::HlsLab;
using testsupport::HlsStream;
using testsupport::StreamKind;
using testsupport::StreamOptions;

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_global_init runs once per process, on the first call, through the static; each later call
// still checks its result. The handle is freed by curl_easy_cleanup when the returned pointer
// goes.
CurlHandle NewHandle() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

// What one Fetch asks for beyond the URL; timeoutS bounds the whole transfer, in seconds.
struct FetchOptions {
    QList<QByteArray> headers = {}; // "Name: value"
    QByteArray range = {};          // "a-b", without "bytes="
    bool follow = false;
    long timeoutS = 60;
};

// What one Fetch got: code is libcurl's result, status the HTTP status (0 when no answer came),
// seconds the wall time of the whole transfer.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray body;
    QList<QByteArray> headerLines; // of the last answer
    qint64 contentLength = -1;
    QByteArray finalUrl;
    double seconds = 0.0;

    // Names compare without case and the value is trimmed, so "content-type" finds "Content-Type:
    // video/mp2t"; an absent header and an empty one both give an empty value.
    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : headerLines) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    // Unlike Header(), the name must match in case and be followed at once by the colon.
    bool HasHeader(const QByteArray& name) const {
        for (const QByteArray& line : headerLines) {
            if (line.startsWith(name + ':'))
                return true;
        }
        return false;
    }
};

// Returning the full byte count tells libcurl that everything was taken; any other count would end
// the transfer with a write error.
size_t TakeBody(char* data, size_t size, size_t count, void* target) {
    static_cast<Fetched*>(target)->body.append(data, qsizetype(size * count));
    return size * count;
}

// libcurl passes each header line with its line end, the status line and the blank line closing
// the head included; the status line itself is never stored.
size_t TakeHeader(char* data, size_t size, size_t count, void* target) {
    auto& fetched = *static_cast<Fetched*>(target);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) // a new answer (after a redirect): forget the last one's
        fetched.headerLines.clear();
    else if (!line.isEmpty())
        fetched.headerLines.append(line);
    return size * count;
}

// One GET on handle (a kept connection when the handle is reused).
Fetched Fetch(CURL* handle, const QString& url, const FetchOptions& options = {}) {
    Fetched fetched;
    // curl_slist_append returns the list's new head; release and reset keep the list owned here,
    // alive until after curl_easy_perform has used it.
    CurlList headers(nullptr, &curl_slist_free_all);
    for (const QByteArray& header : options.headers)
        headers.reset(curl_slist_append(headers.release(), header.constData()));
    const QByteArray address = url.toUtf8();
    // Every option is set on each call, the range cleared with null and following switched off
    // when not asked for, so nothing from an earlier Fetch on a reused handle carries over.
    curl_easy_setopt(handle, CURLOPT_URL, address.constData());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_RANGE,
                     options.range.isEmpty() ? nullptr : options.range.constData());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, options.timeoutS);
    // Dot segments go out as written, so a path such as "/elsewhere/../seg001.ts" reaches the lab
    // unchanged instead of being folded by libcurl.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    // Bypasses any proxy the environment names, so requests go straight to the lab.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TakeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fetched);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &TakeHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &fetched);
    QElapsedTimer clock;
    clock.start();
    fetched.code = curl_easy_perform(handle);
    // Measured around the whole perform, so latency and throttling show in it.
    fetched.seconds = double(clock.nsecsElapsed()) / 1e9;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &fetched.status);
    curl_off_t length = -1;
    // Stays -1 when the answer announced no length.
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    fetched.contentLength = length;
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    // After followed redirects this is the last URL requested; the text is copied out of the
    // handle's storage into the QByteArray.
    fetched.finalUrl = effective;
    return fetched;
}

Fetched Fetch(const QString& url, const FetchOptions& options = {}) {
    // A fresh handle per call, so each such Fetch opens its own connection.
    const CurlHandle handle = NewHandle();
    return Fetch(handle.get(), url, options);
}

// Bytes that tell their own offset apart: a slice compared with the file shows where it came
// from.
QByteArray Pattern(qsizetype size) {
    // Byte i is (7i + i/251) mod 256: 1 gives 7, 251 gives 1758 mod 256 = 222. Pattern(n) is the
    // start of Pattern(m) for any larger m, so a cut-off body can be compared with Pattern of its
    // length.
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    // Parent folders are made first; the ASSERTs return from this function only, leaving the
    // calling test to go on.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A hand-made VOD stream: index.m3u8 naming seg000.ts ... of patterned bytes (the lab does not
// look inside them), and single.m3u8 naming the same sizes as byte ranges of all.ts.
struct HandStream {
    // Ten segments of 20000 bytes, so all.ts is 200000 bytes and segment i starts at i*20000 in
    // it; the ranges read 20000@0, 20000, 20000@40000, and so on.
    static constexpr int kSegments = 10;
    static constexpr qsizetype kSegmentSize = 20000;
    QTemporaryDir dir;

    HandStream() {
        QByteArray index = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                           "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        QByteArray single = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:2\n";
        for (int i = 0; i < kSegments; ++i) {
            const QByteArray name = "seg" + QByteArray::number(i).rightJustified(3, '0') + ".ts";
            WriteFile(dir.filePath(QString::fromLatin1(name)), Pattern(kSegmentSize));
            index += "#EXTINF:2.000,\n" + name + '\n';
            // Every other range leaves its offset out: it follows the one before.
            single += "#EXTINF:2.000,\n#EXT-X-BYTERANGE:" + QByteArray::number(kSegmentSize) +
                      (i % 2 ? QByteArray() : '@' + QByteArray::number(i * kSegmentSize)) +
                      "\nall.ts\n";
        }
        index += "#EXT-X-ENDLIST\n";
        single += "#EXT-X-ENDLIST\n";
        WriteFile(dir.filePath(QStringLiteral("index.m3u8")), index);
        WriteFile(dir.filePath(QStringLiteral("single.m3u8")), single);
        WriteFile(dir.filePath(QStringLiteral("all.ts")), Pattern(kSegments * kSegmentSize));
    }
};

// A lab serving folder from the moment it is built.
struct LabOn {
    HlsLab lab;
    explicit LabOn(const QString& folder) { lab.Serve(folder); }
};

} // namespace

// Four GETs on one handle: a file with a query, a file under a second mount, a missing file and a
// climb out of a mount.
TEST(HlsLab, ServesFilesOnKeptConnectionsAndRecordsEachRequest) {
    HandStream stream;
    // A second folder mounted under "/elsewhere" checks that a prefix maps into another directory.
    QTemporaryDir other;
    WriteFile(other.filePath(QStringLiteral("deep/x.bin")), "other folder");
    HlsLab lab;
    ASSERT_TRUE(lab.Ok()) << lab.Error().toStdString();
    lab.Serve(stream.dir.path());
    lab.Serve(other.path(), "/elsewhere");

    const CurlHandle handle = NewHandle();
    // The query stays out of the path and is recorded as sent, still percent-encoded.
    const Fetched first = Fetch(handle.get(), lab.Url(QStringLiteral("/seg001.ts?token=a%20b")),
                                {.headers = {"Referer: http://site.example/"}});
    const Fetched second = Fetch(handle.get(), lab.Url(QStringLiteral("/elsewhere/deep/x.bin")));
    const Fetched missing = Fetch(handle.get(), lab.Url(QStringLiteral("/seg999.ts")));
    // With libcurl sending it as is, this path names seg001.ts through the mounted folder's parent
    // and must still get 404.
    const Fetched climbing =
        Fetch(handle.get(), lab.Url(QStringLiteral("/elsewhere/../seg001.ts")));

    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, Pattern(HandStream::kSegmentSize));
    EXPECT_EQ(first.contentLength, HandStream::kSegmentSize);
    EXPECT_EQ(first.Header("Content-Type"), "video/mp2t");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "other folder");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(climbing.status, 404);
    // A 404 announcing its length lets the kept connection go on to the next request.
    EXPECT_TRUE(missing.HasHeader("Content-Length"));

    const std::vector<HlsLab::Request> requests = lab.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/seg001.ts");
    EXPECT_EQ(requests[0].query, "token=a%20b");
    EXPECT_EQ(requests[0].Header("referer"), "http://site.example/");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].bytesSent, HandStream::kSegmentSize);
    EXPECT_EQ(requests[1].path, "/elsewhere/deep/x.bin");
    EXPECT_EQ(requests[2].status, 404);
    // One client handle, one kept connection.
    for (const HlsLab::Request& request : requests)
        EXPECT_EQ(request.connection, requests[0].connection);
    EXPECT_EQ(lab.ConnectionsOpened(), 1);
    EXPECT_EQ(lab.RequestCount("/seg001.ts"), 1);
    EXPECT_EQ(lab.BytesSent("/seg001.ts"), HandStream::kSegmentSize);

    // ClearRecords empties the request log and the byte totals alike.
    lab.ClearRecords();
    EXPECT_TRUE(lab.Requests().empty());
    EXPECT_EQ(lab.TotalBytesSent(), 0);
}

TEST(HlsLab, ThrottleAndLatencySlowEachConnection) {
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("big.ts")), Pattern(200000));
    LabOn on(dir.path());

    // At 100000 bytes a second the 200000-byte file takes two seconds.
    on.lab.SetThrottle(100000);
    const Fetched throttled = Fetch(on.lab.Url(QStringLiteral("/big.ts")));
    EXPECT_EQ(throttled.code, CURLE_OK);
    EXPECT_EQ(throttled.body.size(), 200000);
    // Two seconds at the cap; the bound leaves room for a machine that is busy elsewhere.
    EXPECT_GE(throttled.seconds, 1.5);
    EXPECT_LT(throttled.seconds, 30.0);

    on.lab.SetThrottle(0);
    // Throttle off, 300 ms added before every answer.
    on.lab.SetLatency(300);
    const CurlHandle handle = NewHandle();
    for (int i = 0; i < 2; ++i) {
        // Every answer waits, on a kept connection too.
        const Fetched late = Fetch(handle.get(), on.lab.Url(QStringLiteral("/big.ts")));
        EXPECT_EQ(late.status, 200);
        EXPECT_GE(late.seconds, 0.29);
    }
    // Two connections: one from the throttled fetch's own handle, one shared by both latency
    // fetches.
    EXPECT_EQ(on.lab.ConnectionsOpened(), 2);
}

// Each fault spoils the first answer; the second shows whether it was a one-off (503, 429, the
// cut) or lasting (404, 410), and a neighbouring file stays unharmed.
TEST(HlsLab, FaultsSpoilTheirAnswersThenRecover) {
    struct Case {
        const char* name;
        HlsLab::Fault fault;
        long firstStatus;
        CURLcode firstCode;
        QByteArray retryAfter;
        long laterStatus;
    };
    const Case cases[] = {
        {"503 once", HlsLab::Fault::Unavailable(4), 503, CURLE_OK, "4", 200},
        {"429 once", HlsLab::Fault::TooManyRequests(), 429, CURLE_OK, {}, 200},
        {"404 for good", HlsLab::Fault::NotFound(), 404, CURLE_OK, {}, 404},
        {"410 for good", HlsLab::Fault::Gone(), 410, CURLE_OK, {}, 410},
        {"cut halfway", HlsLab::Fault::CutHalfway(), 200, CURLE_PARTIAL_FILE, {}, 200},
    };
    HandStream stream;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh lab per case, so no fault or record carries into the next.
        LabOn on(stream.dir.path());
        on.lab.SetFault("seg002.ts", c.fault);
        const QString url = on.lab.Url(QStringLiteral("/seg002.ts"));
        const Fetched first = Fetch(url);
        const Fetched later = Fetch(url);
        EXPECT_EQ(first.status, c.firstStatus);
        EXPECT_EQ(first.code, c.firstCode);
        // Unavailable(4) announces Retry-After: 4; the other faults send none, so an empty value
        // is expected.
        EXPECT_EQ(first.Header("Retry-After"), c.retryAfter);
        EXPECT_EQ(later.status, c.laterStatus);
        EXPECT_EQ(later.code, CURLE_OK);
        if (c.laterStatus == 200) {
            EXPECT_EQ(later.body, Pattern(HandStream::kSegmentSize));
        }
        if (c.firstCode == CURLE_PARTIAL_FILE) {
            // The whole length announced, half of it sent, the connection closed.
            EXPECT_EQ(first.contentLength, HandStream::kSegmentSize);
            EXPECT_EQ(first.body, Pattern(HandStream::kSegmentSize / 2));
        }
        EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/seg003.ts"))).status, 200);
    }
}

TEST(HlsLab, SegmentFaultsFollowThePlaylistsOrder) {
    HandStream stream;
    LabOn on(stream.dir.path());
    // Segments resolves the byte ranges: a range without '@' starts where the previous one ended,
    // so all ten offsets come out as i*20000.
    const std::vector<HlsLab::Segment> segments = on.lab.Segments("/single.m3u8");
    ASSERT_EQ(segments.size(), size_t(HandStream::kSegments));
    for (int i = 0; i < HandStream::kSegments; ++i) {
        EXPECT_EQ(segments[size_t(i)].path, "/all.ts");
        EXPECT_EQ(segments[size_t(i)].offset, i * HandStream::kSegmentSize);
        EXPECT_EQ(segments[size_t(i)].length, HandStream::kSegmentSize);
    }
    EXPECT_EQ(on.lab.Segments("/index.m3u8").at(4).path, "/seg004.ts");
    // Indexes run from 0 to 9, so 10 is refused.
    EXPECT_FALSE(
        on.lab.SetSegmentFault("/index.m3u8", HandStream::kSegments, HlsLab::Fault::NotFound()));

    ASSERT_TRUE(on.lab.SetSegmentFault("/index.m3u8", 4, HlsLab::Fault::NotFound()));
    EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/seg004.ts"))).status, 404);
    EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/seg005.ts"))).status, 200);

    // In one file, only the range that starts where the segment does is spoiled.
    ASSERT_TRUE(on.lab.SetSegmentFault("/single.m3u8", 3, HlsLab::Fault::Unavailable()));
    // range(3) gives "60000-79999", the exact span of segment 3 in all.ts.
    const auto range = [](int index) {
        return QByteArray::number(index * HandStream::kSegmentSize) + '-' +
               QByteArray::number((index + 1) * HandStream::kSegmentSize - 1);
    };
    const QString all = on.lab.Url(QStringLiteral("/all.ts"));
    EXPECT_EQ(Fetch(all, {.range = range(2)}).status, 206);
    // The first request for segment 3's span is spoiled and the retry served: Unavailable() acts
    // once here too.
    EXPECT_EQ(Fetch(all, {.range = range(3)}).status, 503);
    EXPECT_EQ(Fetch(all, {.range = range(3)}).status, 206);
}

TEST(HlsLab, StallHoldsHalfTheBodyUntilReleasedOrStopped) {
    HandStream stream;
    LabOn on(stream.dir.path());
    const qint64 half = HandStream::kSegmentSize / 2;
    // The same lab serves both rounds: release first, then stop, which leaves the lab down for the
    // last check.
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "released");
        on.lab.SetFault("/seg001.ts", HlsLab::Fault::StallHalfway());
        // Cleared so BytesSent counts only this round's 10000 bytes.
        on.lab.ClearRecords();
        Fetched stalled;
        // Fetch blocks until the stall ends, so it runs on its own thread; 120 s keeps libcurl
        // from giving up first.
        std::thread client(
            [&] { stalled = Fetch(on.lab.Url(QStringLiteral("/seg001.ts")), {.timeoutS = 120}); });
        // Half went out, then nothing more for a while.
        bool halfSent = false;
        // Polls up to 1000 times, 10 ms apart, for the first half to go out.
        for (int i = 0; i < 1000 && !halfSent; ++i) {
            halfSent = on.lab.BytesSent("/seg001.ts") == half;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(halfSent);
        // Still half after 300 ms more shows the answer is held, not slow.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(on.lab.BytesSent("/seg001.ts"), half);
        if (byStop)
            on.lab.Stop(); // must not wait for the stalled answer
        else
            on.lab.ReleaseStalls();
        client.join();
        // Either way the connection ends short of the announced 20000 bytes.
        EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE);
        EXPECT_EQ(stalled.contentLength, HandStream::kSegmentSize);
        EXPECT_EQ(stalled.body, Pattern(half));
    }
    // Stopped: nothing answers any more.
    EXPECT_NE(Fetch(on.lab.Url(QStringLiteral("/seg002.ts")), {.timeoutS = 10}).code, CURLE_OK);
}

TEST(HlsLab, RangesAreAnsweredOrIgnored) {
    HandStream stream;
    LabOn on(stream.dir.path());
    const qsizetype size = HandStream::kSegmentSize;
    const QByteArray total = '/' + QByteArray::number(size);
    const QByteArray whole = Pattern(size);
    struct Case {
        QByteArray range;
        long status;
        QByteArray contentRange;
        QByteArray body;
    };
    const Case cases[] = {
        {"10-19", 206, "bytes 10-19" + total, whole.mid(10, 10)},
        {"19000-", 206, "bytes 19000-19999" + total, whole.mid(19000)},
        {"-16", 206, "bytes 19984-19999" + total, whole.right(16)},
        {"100-999999", 206, "bytes 100-19999" + total, whole.mid(100)},
        {QByteArray::number(size) + '-', 416, "bytes */" + QByteArray::number(size), {}},
        {"0-1,5-6", 200, {}, whole}, // several ranges: the lab sends it all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        const Fetched fetched = Fetch(on.lab.Url(QStringLiteral("/seg000.ts")), {.range = c.range});
        EXPECT_EQ(fetched.status, c.status);
        EXPECT_EQ(fetched.Header("Content-Range"), c.contentRange);
        EXPECT_EQ(fetched.body, c.body);
        EXPECT_EQ(fetched.Header("Accept-Ranges"), "bytes");
    }
    // The log keeps the header as libcurl sent it, with the "bytes=" it adds.
    EXPECT_EQ(on.lab.Requests().front().range, "bytes=10-19");

    // With ranges off the lab ignores Range and no longer advertises Accept-Ranges.
    on.lab.SetRanges(false);
    const Fetched ignored = Fetch(on.lab.Url(QStringLiteral("/seg000.ts")), {.range = "10-19"});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, whole);
    EXPECT_FALSE(ignored.HasHeader("Content-Range"));
    EXPECT_FALSE(ignored.HasHeader("Accept-Ranges"));
}

TEST(HlsLab, RequiredHeadersRefuseOtherRequests) {
    HandStream stream;
    LabOn on(stream.dir.path());
    // Every requirement must hold: Referer exactly, Cookie merely containing "session=abc", as in
    // "a=1; session=abc; b=2".
    on.lab.RequireHeader("Referer", "http://site.example/watch");
    on.lab.RequireHeader("Cookie", "session=abc", HlsLab::Match::Contains);
    struct Case {
        const char* name;
        QList<QByteArray> headers;
        long status;
    };
    const Case cases[] = {
        {"neither", {}, 403},
        {"referer only", {"Referer: http://site.example/watch"}, 403},
        {"wrong referer", {"Referer: http://site.example/", "Cookie: session=abc"}, 403},
        {"both", {"Referer: http://site.example/watch", "Cookie: a=1; session=abc; b=2"}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/seg000.ts")), {.headers = c.headers}).status,
                  c.status);
    }
    on.lab.ClearRequirements();
    // The last argument scopes the requirement to paths under "/keys/": other paths pass without a
    // Referer, and key.bin, which does not exist, gets 403 rather than 404, so requirements are
    // checked before files.
    on.lab.RequireHeader("Referer", "x", HlsLab::Match::Equals, "/keys/");
    EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/seg000.ts"))).status, 200);
    EXPECT_EQ(Fetch(on.lab.Url(QStringLiteral("/keys/key.bin"))).status, 403);
}

TEST(HlsLab, RedirectsToAPathOrAnotherLab) {
    HandStream stream;
    LabOn far(stream.dir.path());
    LabOn near(stream.dir.path());
    // The matched prefix is replaced and the rest of the path and the query kept:
    // "/moved/seg001.ts?a=1" goes to "/seg001.ts?a=1".
    near.lab.AddRedirect("/moved/", 301, QStringLiteral("/"));
    // This prefix also starts with "/moved/"; the expected Location shows the "/moved/again/" rule
    // is the one applied, and following it takes two hops.
    near.lab.AddRedirect("/moved/again/", 302, QStringLiteral("/moved/"));
    near.lab.AddRedirect("/away/", 307, far.lab.Url(QStringLiteral("/")));
    struct Case {
        QString path;
        long status;
        QByteArray location;
        QString finalUrl;
    };
    const Case cases[] = {
        {QStringLiteral("/moved/seg001.ts?a=1"), 301, "/seg001.ts?a=1",
         near.lab.Url(QStringLiteral("/seg001.ts?a=1"))},
        {QStringLiteral("/moved/again/seg001.ts"), 302, "/moved/seg001.ts",
         near.lab.Url(QStringLiteral("/seg001.ts"))},
        {QStringLiteral("/away/seg001.ts"), 307, far.lab.Url(QStringLiteral("/seg001.ts")).toUtf8(),
         far.lab.Url(QStringLiteral("/seg001.ts"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const Fetched moved = Fetch(near.lab.Url(c.path));
        EXPECT_EQ(moved.status, c.status);
        EXPECT_EQ(moved.Header("Location"), c.location);
        // Following ends with the same 200 and body; the relative Locations resolve against the
        // near lab.
        const Fetched followed = Fetch(near.lab.Url(c.path), {.follow = true});
        EXPECT_EQ(followed.status, 200);
        EXPECT_EQ(followed.body, Pattern(HandStream::kSegmentSize));
        EXPECT_EQ(followed.finalUrl, c.finalUrl.toUtf8());
    }
    // Only the followed 307 reaches the far lab; the unfollowed one stops at the near lab.
    EXPECT_EQ(far.lab.RequestCount("/seg001.ts"), 1);
}

namespace {

qint64 MediaSequence(const QByteArray& playlist) {
    // The first media-sequence tag's number, or -1 when there is none.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("#EXT-X-MEDIA-SEQUENCE:(\\d+)"))
            .match(QString::fromUtf8(playlist));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

QList<QByteArray> SegmentLines(const QByteArray& playlist) {
    // Every non-empty line not starting with '#' is a segment URI.
    QList<QByteArray> lines;
    for (const QByteArray& line : playlist.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            lines.append(line);
    }
    return lines;
}

// Fetches the playlist until its media sequence reaches at least sequence; the last text.
QByteArray WaitForSequence(const QString& url, qint64 sequence) {
    // Up to 300 tries 50 ms apart; the last text is returned even when the sequence was not
    // reached, so the caller checks it.
    QByteArray text;
    for (int i = 0; i < 300; ++i) {
        text = Fetch(url).body;
        if (MediaSequence(text) >= sequence)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

} // namespace

TEST(HlsLab, LiveWindowSlidesWithTimeAndFreezes) {
    HandStream stream;
    LabOn on(stream.dir.path());
    // The live playlist is built from index.m3u8's segments, a new one every 300 ms, three at a
    // time.
    ASSERT_TRUE(on.lab.SetLive("/live.m3u8", "/index.m3u8", {.window = 3, .segmentMs = 300}));
    const QString live = on.lab.Url(QStringLiteral("/live.m3u8"));

    const Fetched start = Fetch(live);
    EXPECT_EQ(start.Header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_TRUE(start.body.startsWith("#EXTM3U\n"));
    EXPECT_TRUE(start.body.contains("#EXT-X-TARGETDURATION:2\n"));
    EXPECT_FALSE(start.body.contains("#EXT-X-ENDLIST"));
    // A live view drops the VOD type along with the end tag.
    EXPECT_FALSE(start.body.contains("#EXT-X-PLAYLIST-TYPE"));
    const qint64 first = MediaSequence(start.body);
    EXPECT_GE(first, 0);

    const QByteArray moved = WaitForSequence(live, first + 2);
    const qint64 sequence = MediaSequence(moved);
    ASSERT_GE(sequence, first + 2);
    // The window is three segments from the one the sequence names.
    const QList<QByteArray> segments = SegmentLines(moved);
    ASSERT_EQ(segments.size(), 3);
    // Sequence s opens the window at segment s, so sequence 5 gives seg005.ts first.
    EXPECT_EQ(segments[0], "seg" + QByteArray::number(sequence).rightJustified(3, '0') + ".ts");
    EXPECT_FALSE(moved.contains("#EXT-X-ENDLIST"));

    // Frozen now or from the start: the window no longer moves while segments' time passes.
    on.lab.FreezeLive("/live.m3u8");
    // freezeAfterMs 0 freezes it from the start, so its sequence stays 0.
    ASSERT_TRUE(on.lab.SetLive("/still.m3u8", "/index.m3u8",
                               {.window = 3, .segmentMs = 100, .freezeAfterMs = 0}));
    const qint64 frozen = MediaSequence(Fetch(live).body);
    // A second is over three 300 ms steps for live.m3u8 and ten 100 ms steps for still.m3u8:
    // enough to move either if it were not frozen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(MediaSequence(Fetch(live).body), frozen);
    EXPECT_EQ(MediaSequence(Fetch(on.lab.Url(QStringLiteral("/still.m3u8"))).body), 0);

    // An event that ends: the window stops at the last segment and the end tag comes.
    ASSERT_TRUE(on.lab.SetLive("/event.m3u8", "/index.m3u8",
                               {.window = 4, .segmentMs = 50, .endAtLast = true}));
    const QByteArray ended =
        WaitForSequence(on.lab.Url(QStringLiteral("/event.m3u8")), HandStream::kSegments - 4);
    EXPECT_EQ(MediaSequence(ended), HandStream::kSegments - 4);
    EXPECT_TRUE(ended.endsWith("seg009.ts\n#EXT-X-ENDLIST\n"));

    // A source playlist that does not exist gives false.
    EXPECT_FALSE(on.lab.SetLive("/nothing.m3u8", "/missing.m3u8", {}));
}

namespace {

// ffmpeg run as the queue would run it, reading from the lab; the saved file's video packets,
// or -1 with the error.
int DownloadWithFfmpeg(const QString& url, QString& error) {
    // -c copy remuxes without decoding, -nostdin keeps ffmpeg from reading the terminal and -y
    // overwrites the output; any error text counts as failure before the packets are counted.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.mp4"));
    testsupport::RunTool(QStringLiteral("ffmpeg"),
                         {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-i"),
                          url, QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-y"),
                          out},
                         error);
    if (!error.isEmpty())
        return -1;
    return testsupport::CountVideoPackets(out, &error);
}

} // namespace

TEST(HlsLab, FfmpegDownloadsEachGeneratedStream) {
    struct Case {
        const char* name;
        StreamOptions options;
        bool ffmpegCan;
    };
    const Case cases[] = {
        {"MPEG-TS", {}, true},
        {"fragmented MP4", {.kind = StreamKind::Fmp4}, true},
        {"AES-128", {.kind = StreamKind::Aes128}, true},
        {"byte ranges of one file", {.kind = StreamKind::SingleFile}, true},
        {"master of three variants", {.kind = StreamKind::Master}, true},
        {"master with an audio rendition",
         {.kind = StreamKind::Master, .audioRendition = true},
         true},
        // ffmpeg 5.1 checks segment extensions and refuses these before fetching one.
        {"segments named .png", {.segmentExtension = QStringLiteral(".png")}, false},
        {"segments named .jpg", {.segmentExtension = QStringLiteral(".jpg")}, false},
        {"segments without extension", {.segmentExtension = QString()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own stream in its own folder, served by its own lab.
        const HlsStream stream(c.options);
        ASSERT_TRUE(stream.Ok()) << stream.Error().toStdString();
        LabOn on(stream.Folder());
        QString error;
        const int packets =
            DownloadWithFfmpeg(on.lab.Url(QLatin1Char('/') + stream.PlaylistName()), error);
        if (c.ffmpegCan) {
            EXPECT_EQ(packets, stream.ExpectedVideoPackets()) << error.toStdString();
        } else {
            EXPECT_EQ(packets, -1);
            EXPECT_FALSE(error.isEmpty());
            // For the refused extensions the lab saw one request, for the playlist, and none for
            // any segment.
            EXPECT_EQ(on.lab.RequestCount("/index.m3u8"), 1);
            EXPECT_EQ(on.lab.Requests().size(), 1u);
        }
    }
}

TEST(HlsLab, GeneratedStreamsAreShapedAsAsked) {
    const HlsStream master({.kind = StreamKind::Master, .audioRendition = true});
    ASSERT_TRUE(master.Ok()) << master.Error().toStdString();
    QFile file(master.PlaylistFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_EQ(text.count("#EXT-X-STREAM-INF"), 3);
    EXPECT_TRUE(text.contains("RESOLUTION=160x120"));
    EXPECT_TRUE(text.contains("RESOLUTION=128x96"));
    EXPECT_TRUE(text.contains("RESOLUTION=96x72"));
    EXPECT_TRUE(text.contains("#EXT-X-MEDIA:TYPE=AUDIO"));
    ASSERT_EQ(master.Variants().size(), 3u);
    EXPECT_EQ(master.Variants()[0].playlist, QStringLiteral("v0/index.m3u8"));
    EXPECT_GT(master.Variants()[0].kbps, master.Variants()[1].kbps);
    EXPECT_GT(master.Variants()[1].bytes, 0);
    EXPECT_EQ(master.Audio().playlist, QStringLiteral("audio/index.m3u8"));
    EXPECT_GT(master.Audio().bytes, 0);

    // Four seconds cut into two-second segments gives two; with audio off the probe finds h264 and
    // no aac.
    const HlsStream longer({.seconds = 4, .segmentSeconds = 2, .audio = false});
    ASSERT_TRUE(longer.Ok()) << longer.Error().toStdString();
    EXPECT_EQ(longer.SegmentCount(), 2);
    EXPECT_EQ(longer.ExpectedVideoPackets(), 100);
    const QStringList codecs = testsupport::Probe(longer.PlaylistFile()).codecs;
    EXPECT_TRUE(codecs.contains(QStringLiteral("h264")));
    EXPECT_FALSE(codecs.contains(QStringLiteral("aac")));

    const HlsStream aes({.kind = StreamKind::Aes128, .keyUri = QStringLiteral("/keys/k1")});
    ASSERT_TRUE(aes.Ok()) << aes.Error().toStdString();
    QFile playlist(aes.PlaylistFile());
    ASSERT_TRUE(playlist.open(QIODevice::ReadOnly));
    EXPECT_TRUE(playlist.readAll().contains("METHOD=AES-128,URI=\"/keys/k1\""));
    // An AES-128 key is 16 bytes, written beside the playlist as key.bin while the playlist names
    // the asked-for URI.
    EXPECT_EQ(QFileInfo(QDir(aes.Folder()).filePath(QStringLiteral("key.bin"))).size(), 16);
}

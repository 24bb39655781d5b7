// The relay between a real ffmpeg and the misbehaving local server: every condition a real
// server shows ends with every frame saved, a segment gone for good is counted, and nothing
// from outside a session's own playlists is ever fetched.
#include "relay/relay.h"

#include "support/hlsfixture.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"
#include "support/httpserver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using testsupport::HlsLab;
using testsupport::HlsStream;
using testsupport::StreamKind;
using testsupport::StreamOptions;

// One GET with libcurl: the status (0 when no answer came) and the body.
struct TGot {
    long status = 0;
    std::string body;
};
// Sends one request and returns whatever came back. CURLOPT_CUSTOMREQUEST lets the same call send
// a bodiless POST. NOPROXY "*" keeps proxy settings from the environment away from these local
// servers. PATH_AS_IS sends "/../" segments exactly as written, so the relay itself sees the dot
// segments probed below. The result of curl_easy_perform is ignored: after a refused connection or
// a timeout, CURLINFO_RESPONSE_CODE leaves status at 0, which is what "no answer" means here.
TGot Get(const std::string& url, const char* method = "GET", long timeoutMs = 10000) {
    TGot got;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup(curl);
    return got;
}

// ffmpeg with the download's own command line, reading address.
struct TRun {
    int exitCode = -1;
    QString log;
};
// Runs ffmpeg on the address with stream copy and the aac_adtstoasc filter, so the audio can go
// into an MP4 without re-encoding. The exit code is only 0 or 1, depending on whether RunTool
// filled error. The log is the tool's output on success and the error text otherwise, so a failed
// expectation prints whichever explains it.
TRun RunConverter(const std::string& address, const QString& output) {
    TRun run;
    QString error;
    const QByteArray log = testsupport::RunTool(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-i"), QString::fromStdString(address),
         QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:a"),
         QStringLiteral("aac_adtstoasc"), output},
        error, 120000);
    run.exitCode = error.isEmpty() ? 0 : 1;
    run.log = error.isEmpty() ? QString::fromLocal8Bit(log) : error;
    return run;
}

// Every test in the process shares one relay. The function-local static is started on the first
// call, its initialisation is thread-safe, and it lives until exit, so sessions from different
// tests all open on the same relay.
std::shared_ptr<relay::TRelay> Relay() {
    static std::shared_ptr<relay::TRelay> relay = relay::TRelay::Start();
    return relay;
}

// Only the source is set; every other field keeps its TSessionOptions default until a condition or
// test changes it.
relay::TSessionOptions Options(const QString& source) {
    relay::TSessionOptions options;
    options.source = source.toStdString();
    return options;
}

class RelayTest : public ::testing::Test {
protected:
    // An assertion failing here stops the test before its body runs, so no test works without a
    // temporary folder and a working lab.
    void SetUp() override {
        ASSERT_TRUE(out.isValid());
        ASSERT_TRUE(lab.Ok()) << qPrintable(lab.Error());
    }
    QString Output(const QString& name = QStringLiteral("out.mp4")) { return out.filePath(name); }

    // Members are destroyed in reverse order, so the lab goes down before the temporary output
    // folder is removed.
    QTemporaryDir out;
    HlsLab lab;
};

// A condition of the server and what the entry sends, and what the test expects.
struct TCondition {
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    StreamOptions stream;
    // Called with the main lab, the second lab, the stream and the options, after both labs serve
    // the stream and before the session opens. This is where an entry installs faults or headers.
    std::function<void(HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&)> set;
};

class RelayConditionTest : public RelayTest, public ::testing::WithParamInterface<TCondition> {};

// Each condition runs the same path: it builds and serves the stream, applies the condition, and
// converts through the relay. Then the saved file must hold exactly the expected number of video
// packets. The check on segmentsDelivered is "at least" rather than equal, so a segment delivered
// again after a fault does not fail the test. live must stay false because every stream here is a
// finished playlist.
TEST_P(RelayConditionTest, EveryFrameIsSaved) {
    const TCondition& condition = GetParam();
    HlsStream stream(condition.stream);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    // Serves the same folder as the main lab, so a playlist redirected here finds its relative
    // segments under the same names.
    HlsLab other; // a second host, for redirects
    ASSERT_TRUE(other.Ok());
    other.Serve(stream.Folder());
    relay::TSessionOptions options = Options(lab.Url("/" + stream.PlaylistName()));
    condition.set(lab, other, stream, options);

    const auto session = Relay()->Open(options);
    const TRun run = RunConverter(session->Address(), Output());
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.log);
    QString error;
    EXPECT_EQ(testsupport::CountVideoPackets(Output(), &error), stream.ExpectedVideoPackets())
        << qPrintable(error) << qPrintable(run.log);
    const relay::TSessionStats stats = session->Stats();
    EXPECT_EQ(stats.segmentsMissing, 0);
    EXPECT_GE(stats.segmentsDelivered, stream.SegmentCount());
    EXPECT_FALSE(stats.live);
}

StreamOptions Kind(StreamKind kind) {
    StreamOptions options;
    options.kind = kind;
    return options;
}

// Always engages the optional, even for an empty QString, so the stream is built with exactly the
// extension given.
StreamOptions Named(std::optional<QString> extension) {
    StreamOptions options;
    options.segmentExtension = std::move(extension);
    return options;
}

// Each entry becomes one instantiation of EveryFrameIsSaved. An entry whose stream options are {}
// uses the default stream.
const TCondition kConditions[] = {
    {"Plain", {}, [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"ThrottledConnections",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) {
         // Every connection to the main lab is slowed; the relay must still collect every segment.
         lab.SetThrottle(100 * 1000);
     }},
    {"FarServer",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) { lab.SetLatency(150); }},
    {"SegmentsCutHalfwayOnce",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) {
         // Segments 0 and 2 each break off halfway once, so the relay has to get the rest of each.
         lab.SetSegmentFault("/index.m3u8", 0, HlsLab::Fault::CutHalfway());
         lab.SetSegmentFault("/index.m3u8", 2, HlsLab::Fault::CutHalfway());
     }},
    {"CutHalfwayWithoutRanges",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) {
         // With range requests refused, the cut segment 1 can be recovered only by fetching it
         // whole again.
         lab.SetRanges(false);
         lab.SetSegmentFault("/index.m3u8", 1, HlsLab::Fault::CutHalfway());
     }},
    {"UnavailableOnceWithRetryAfter",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) {
         // Segment 0 fails without a wait hint, while segments 1 and 2 carry the value 1. Both
         // kinds of refusal must be retried rather than counted as missing.
         lab.SetSegmentFault("/index.m3u8", 0, HlsLab::Fault::Unavailable());
         lab.SetSegmentFault("/index.m3u8", 1, HlsLab::Fault::Unavailable(1));
         lab.SetSegmentFault("/index.m3u8", 2, HlsLab::Fault::TooManyRequests(1));
     }},
    {"SegmentsNamedAsPictures", Named(QStringLiteral(".png")),
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"SegmentsWithoutExtension", Named(QString()),
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"RedirectToAnotherHost",
     {},
     [](HlsLab& lab, HlsLab& other, const HlsStream&, relay::TSessionOptions&) {
         // The playlist moves to another host; its relative segments are resolved there.
         lab.AddRedirect("/index.m3u8", 302, other.Url("/index.m3u8"));
     }},
    {"RefererAndCookieRequired",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions& options) {
         // The entry's Cookie header carries an extra pair ahead of the required one, so the lab
         // matches the cookie by Contains rather than exactly.
         lab.RequireHeader("Referer", "https://site.example/watch");
         lab.RequireHeader("Cookie", "session=s3cret", HlsLab::Match::Contains);
         options.headers = {{"Referer", "https://site.example/watch"},
                            {"Cookie", "a=1; session=s3cret"}};
     }},
    {"CookieSetWithThePlaylist",
     {},
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) {
         // A CDN's token: handed out with the playlist, asked for with every segment.
         lab.SetCookieOn("/index.m3u8", "cdn=t0ken; Path=/");
         // The requirement applies only to paths starting with "/seg". The playlist request may
         // arrive without the cookie, but every segment request must carry the one the playlist
         // response set.
         lab.RequireHeader("Cookie", "cdn=t0ken", HlsLab::Match::Contains, "/seg");
     }},
    {"ByteRangeSegments", Kind(StreamKind::SingleFile),
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"ByteRangesIgnoredByTheServer", Kind(StreamKind::SingleFile),
     [](HlsLab& lab, HlsLab&, const HlsStream&, relay::TSessionOptions&) { lab.SetRanges(false); }},
    {"Aes128", Kind(StreamKind::Aes128),
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"FragmentedMp4", Kind(StreamKind::Fmp4),
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions&) {}},
    {"OneConnection",
     {},
     [](HlsLab&, HlsLab&, const HlsStream&, relay::TSessionOptions& options) {
         // The whole session is limited to a single connection.
         options.connections = 1;
     }},
};

// Uses each condition's name as the test-name suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(Conditions, RelayConditionTest, ::testing::ValuesIn(kConditions),
                         [](const auto& param) { return std::string(param.param.name); });

// Segment 1 always answers not found. The run must still succeed, with exactly one segment counted
// missing and all the others delivered. Some packets must be saved, but fewer than the full stream
// has.
TEST_F(RelayTest, ASegmentGoneForGoodIsCountedAndTheRestSaved) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    ASSERT_TRUE(lab.SetSegmentFault("/index.m3u8", 1, HlsLab::Fault::NotFound()));
    const auto session = Relay()->Open(Options(lab.Url("/index.m3u8")));
    const TRun run = RunConverter(session->Address(), Output());
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.log);
    const relay::TSessionStats stats = session->Stats();
    EXPECT_EQ(stats.segmentsMissing, 1);
    EXPECT_EQ(stats.segmentsDelivered, stream.SegmentCount() - 1);
    const int packets = testsupport::CountVideoPackets(Output());
    EXPECT_GT(packets, 0);
    EXPECT_LT(packets, stream.ExpectedVideoPackets());
    // 404 is not retried for ever: twice at most.
    const auto segments = lab.Segments("/index.m3u8");
    // Segments() gives the paths in playlist order, so index 1 is the faulted segment; at most two
    // requests for it reached the lab.
    EXPECT_LE(lab.RequestCount(segments[1].path), 2);
}

// The entry sends its cookies in two header lines whose names differ only in case, and the
// playlist response adds a third cookie. On every request the lab saw, exactly one Cookie line
// must hold both entry values, and on segment requests it must also hold the cookie the server
// set.
TEST_F(RelayTest, CookiesTheServerSetsGoInOneLineWithTheEntrysOwn) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    lab.SetCookieOn("/index.m3u8", "cdn=t0ken; Path=/");
    relay::TSessionOptions options = Options(lab.Url("/index.m3u8"));
    options.headers = {{"Cookie", "a=1; session=s3cret"}, {"cookie", "b=2"}};
    const auto session = Relay()->Open(options);
    const TRun run = RunConverter(session->Address(), Output());
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.log);
    EXPECT_EQ(session->Stats().segmentsMissing, 0);

    int segments = 0;
    // Requests() includes the playlist request as well, so the entry's cookies are checked there
    // too.
    for (const HlsLab::Request& request : lab.Requests()) {
        QByteArrayList cookies;
        for (const auto& [name, value] : request.headers) {
            if (name.compare("Cookie", Qt::CaseInsensitive) == 0)
                cookies << value;
        }
        // Servers read one Cookie line; the entry's cookies are in it on every request.
        ASSERT_EQ(cookies.size(), 1) << request.path.constData();
        EXPECT_TRUE(cookies[0].contains("a=1; session=s3cret")) << cookies[0].constData();
        EXPECT_TRUE(cookies[0].contains("b=2")) << cookies[0].constData();
        if (request.path.startsWith("/seg")) {
            ++segments;
            EXPECT_TRUE(cookies[0].contains("cdn=t0ken")) << cookies[0].constData();
        }
    }
    EXPECT_GE(segments, stream.SegmentCount());
}

// A master playlist with several video variants and a separate audio rendition. Only one variant
// is saved, and the packet count must match that variant.
TEST_F(RelayTest, AMasterPlaylistFetchesOnlyTheVariantItSaves) {
    StreamOptions options;
    options.kind = StreamKind::Master;
    options.audioRendition = true;
    options.width = 320;
    options.height = 240;
    HlsStream stream(options);
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    const auto session = Relay()->Open(Options(lab.Url("/master.m3u8")));
    const TRun run = RunConverter(session->Address(), Output());
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.log);
    EXPECT_EQ(testsupport::CountVideoPackets(Output()), stream.ExpectedVideoPackets());

    // Nothing of the smaller variants; the largest and its audio, each byte once.
    qint64 saved = 0, others = 0;
    // Every request is sorted by path: the master playlist, "/v0/" (the variant Variants().front()
    // describes) and "/audio/" count as saved; anything else is a fetch that should not have
    // happened.
    for (const HlsLab::Request& request : lab.Requests()) {
        const QString path = QString::fromUtf8(request.path);
        const bool best = path.startsWith(QStringLiteral("/v0/")) ||
                          path.startsWith(QStringLiteral("/audio/")) ||
                          path == QStringLiteral("/master.m3u8");
        (best ? saved : others) += request.bytesSent;
    }
    EXPECT_EQ(others, 0);
    // The limit allows 2% plus 4096 bytes over the files on disk, for playlists and response
    // overhead. For example, 1,000,000 bytes on disk allows 1,024,096 bytes sent.
    const qint64 onDisk = stream.Variants().front().bytes + stream.Audio().bytes;
    EXPECT_LE(double(saved), double(onDisk) * 1.02 + 4096);
}

TEST_F(RelayTest, ALocalPlaylistWithRemoteSegmentsDownloadsLikeItsAddress) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    // A saved copy of the playlist, its segments absolute addresses of the server.
    QFile source(stream.PlaylistFile());
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray text;
    // Lines starting with "seg" become absolute lab addresses; every other line is copied as it
    // is. Splitting and adding '\n' back gives a file that ended in a newline one extra blank
    // line, e.g. "a\nb\n" becomes "a\nb\n\n".
    for (const QByteArray& line : source.readAll().split('\n'))
        text += (line.startsWith("seg") ? lab.Url("/" + QString::fromUtf8(line)).toUtf8() : line) +
                '\n';
    // The space in the file name checks that a local path is accepted as a source as it stands.
    const QString saved = out.filePath(QStringLiteral("saved playlist.m3u8"));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();

    const auto session = Relay()->Open(Options(saved));
    const TRun run = RunConverter(session->Address(), Output());
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.log);
    EXPECT_EQ(testsupport::CountVideoPackets(Output()), stream.ExpectedVideoPackets());
}

// The remote playlist's only segment is a local file address. The relay must neither read that
// file nor contact the lab before its own playlist is requested.
TEST_F(RelayTest, NothingOutsideASessionsOwnPlaylistsIsFetched) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    // A remote playlist that names a local file and another host: neither is the relay's to
    // fetch for it (the file) or is fetched before anyone asks (the host).
    QTemporaryDir served;
    QFile playlist(served.filePath(QStringLiteral("evil.m3u8")));
    ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/hostname\n"
                   "#EXT-X-ENDLIST\n");
    playlist.close();
    lab.Serve(served.path(), "/evil/");

    const auto session = Relay()->Open(Options(lab.Url("/evil/evil.m3u8")));
    const std::string address = session->Address();
    const std::string prefix = address.substr(0, address.rfind('/') + 1);
    const std::string origin = prefix.substr(0, prefix.find('/', 7));
    const std::string token = prefix.substr(origin.size() + 1, prefix.size() - origin.size() - 2);
    std::string wrongToken = token;
    // Changes only the first character, giving a token that differs from the real one by one
    // letter.
    wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';

    // The probes are the root, a near-miss token, segment numbers not yet known or out of range,
    // and a negative number. There are also dot-segment paths, which PATH_AS_IS sends unchanged,
    // and an upstream address placed in the path. Every one must be not found.
    for (const std::string& url :
         {origin + "/", origin + "/" + wrongToken + "/0.m3u8", prefix + "1.ts", prefix + "0.ts",
          prefix + "999999999.ts", prefix + "-1.ts", prefix + "0.m3u8/../0.m3u8",
          origin + "/" + token + "/../" + token + "/5.key",
          origin + "/http://127.0.0.1:" + std::to_string(lab.Port()) + "/index.m3u8"})
        EXPECT_EQ(Get(url).status, 404) << url;
    EXPECT_EQ(Get(address, "POST").status, 405);
    // None of the probes, nor opening the session, may have sent a request to the lab.
    EXPECT_EQ(lab.Requests().size(), 0u);

    // Its own playlist is served, and the local file it names is never read for it.
    const TGot got = Get(address);
    EXPECT_EQ(got.status, 200);
    // The served playlist has its segment line rewritten under the session's prefix; the line up
    // to its newline is that segment's relay address.
    const std::size_t segment = got.body.find(prefix);
    ASSERT_NE(segment, std::string::npos) << got.body;
    const std::string segmentUrl = got.body.substr(segment, got.body.find('\n', segment) - segment);
    const TGot file = Get(segmentUrl);
    // The file segment gets a not-found answer with an empty body, so nothing of the local file
    // leaves the relay.
    EXPECT_EQ(file.status, 404);
    EXPECT_TRUE(file.body.empty());

    // Once closed, its addresses are unknown.
    session->Close();
    // After Close, even the playlist address that worked a moment ago is not found.
    EXPECT_EQ(Get(address).status, 404);
}

// A live playlist with a window of two, whose 60000 ms segments keep it from advancing during the
// test. Every segment stalls halfway, and stallSeconds is 0 in this test.
TEST_F(RelayTest, FinishEndsASegmentWhereItsBytesStopAndClosesALivePlaylist) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    HlsLab::LiveOptions live;
    live.window = 2;
    live.segmentMs = 60000;
    ASSERT_TRUE(lab.SetLive("/live.m3u8", "/index.m3u8", live));
    const auto segments = lab.Segments("/index.m3u8");
    for (std::size_t i = 0; i < segments.size(); ++i)
        lab.SetFault(segments[i].path, HlsLab::Fault::StallHalfway());

    relay::TSessionOptions options = Options(lab.Url("/live.m3u8"));
    options.stallSeconds = 0;
    const auto session = Relay()->Open(options);
    // The playlist needs one segment's first bytes to tell its kind: half a segment comes.
    const TGot playlist = Get(session->Address());
    ASSERT_EQ(playlist.status, 200);
    // Still live, so the first answer must not be closed.
    EXPECT_EQ(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos);
    const std::string prefix = session->Address().substr(0, session->Address().rfind('/') + 1);
    const std::size_t at = playlist.body.find(prefix);
    ASSERT_NE(at, std::string::npos);
    const std::string segmentUrl = playlist.body.substr(at, playlist.body.find('\n', at) - at);

    // A reader of the stalled segment waits, until the session finishes.
    auto reading = std::async(std::launch::async, [&] { return Get(segmentUrl, "GET", 20000); });
    // After 1.5 s the reader must still be blocked on the stalled segment.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    const auto finishedAt = std::chrono::steady_clock::now();
    session->Finish();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Finish must release the reader within 2 s, with status 200 and the part of the segment that
    // did arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - finishedAt, std::chrono::seconds(2));
    const TGot cut = reading.get();
    EXPECT_EQ(cut.status, 200);
    EXPECT_GT(cut.body.size(), 0u);

    // The next reload comes back closed, without asking the server.
    const int before = lab.RequestCount("/live.m3u8");
    const TGot closed = Get(session->Address());
    EXPECT_EQ(closed.status, 200);
    EXPECT_NE(closed.body.find("#EXT-X-ENDLIST"), std::string::npos) << closed.body;
    // The closed playlist is answered from the relay itself: the lab's count of requests for the
    // live playlist does not move.
    EXPECT_EQ(lab.RequestCount("/live.m3u8"), before);
    lab.ReleaseStalls();
}

// The first segment stalls halfway with stallSeconds at 1. stalled must start false and become
// true while a read waits. The stats are polled every 50 ms for up to 10 s.
TEST_F(RelayTest, AServerSilentWhileTheConverterWaitsIsAStall) {
    HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    const auto segments = lab.Segments("/index.m3u8");
    lab.SetFault(segments[0].path, HlsLab::Fault::StallHalfway());
    relay::TSessionOptions options = Options(lab.Url("/index.m3u8"));
    options.stallSeconds = 1;
    const auto session = Relay()->Open(options);
    // The converter reads the playlist, then waits in the segment's second half.
    const TGot playlist = Get(session->Address());
    const std::string prefix = session->Address().substr(0, session->Address().rfind('/') + 1);
    const std::size_t at = playlist.body.find(prefix);
    ASSERT_NE(at, std::string::npos) << playlist.body;
    const std::string segmentUrl = playlist.body.substr(at, playlist.body.find('\n', at) - at);
    EXPECT_FALSE(session->Stats().stalled);
    auto reading = std::async(std::launch::async, [&] { return Get(segmentUrl); });
    const auto start = std::chrono::steady_clock::now();
    while (!session->Stats().stalled &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(session->Stats().stalled);
    // Finish unblocks the pending read, and get() waits for it, because the lambda refers to
    // segmentUrl on this stack.
    session->Finish();
    reading.get();
    lab.ReleaseStalls();
}

// A 6-second stream played live with a window of three 500 ms segments. freezeAfterMs is 0, so the
// playlist never advances.
TEST_F(RelayTest, ALivePlaylistThatStopsAdvancingIsAStall) {
    HlsStream stream(StreamOptions{.seconds = 6});
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    HlsLab::LiveOptions live;
    live.window = 3;
    live.segmentMs = 500;
    live.freezeAfterMs = 0;
    ASSERT_TRUE(lab.SetLive("/live.m3u8", "/index.m3u8", live));
    relay::TSessionOptions options = Options(lab.Url("/live.m3u8"));
    options.stallSeconds = 2;
    const auto session = Relay()->Open(options);
    // The converter reloads and reads; the playlist never moves.
    const auto start = std::chrono::steady_clock::now();
    bool stalled = false;
    // Each round reloads the playlist, reads its last segment (rfind finds the final relay
    // address), checks the stats and sleeps 300 ms, for at most 15 s.
    while (!stalled && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        const TGot playlist = Get(session->Address());
        const std::string prefix = session->Address().substr(0, session->Address().rfind('/') + 1);
        const std::size_t at = playlist.body.rfind(prefix);
        if (at != std::string::npos)
            Get(playlist.body.substr(at, playlist.body.find('\n', at) - at));
        stalled = session->Stats().stalled;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(stalled);
    // Not before the limit: the window was read for the first time at the start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(session->Stats().live);
}

// With 2000 ms latency, the playlist takes about 4 s to answer: 2 s for the playlist and 2 s for
// the first segment. That stays under the 5-second stall limit, so stalled must stay false all the
// time the request is pending.
TEST_F(RelayTest, ALiveStreamWhoseFirstSegmentIsSlowToComeIsNoStall) {
    HlsStream stream(StreamOptions{.seconds = 6});
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    lab.Serve(stream.Folder());
    HlsLab::LiveOptions live;
    live.window = 3;
    live.segmentMs = 60000;
    ASSERT_TRUE(lab.SetLive("/live.m3u8", "/index.m3u8", live));
    // A far server: the playlist, then the first segment (read to tell the segments' kind
    // before the playlist is answered), each 2 s in coming.
    lab.SetLatency(2000);
    relay::TSessionOptions options = Options(lab.Url("/live.m3u8"));
    options.stallSeconds = 5;
    const auto session = Relay()->Open(options);
    auto reading = std::async(std::launch::async, [&] { return Get(session->Address()); });
    bool stalled = false;
    while (!stalled &&
           reading.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
        stalled = session->Stats().stalled;
    EXPECT_FALSE(stalled) << "a live stream just starting was taken for a stalled one";
    EXPECT_EQ(reading.get().status, 200);
    EXPECT_FALSE(session->Stats().stalled);
    session->Finish();
}

TEST_F(RelayTest, AHostileServerCanNeitherGrowMemoryNorLeadElsewhere) {
    testsupport::HttpServer server;
    // HttpServer replies with endless set keep sending; the playlist repeats its body, has no end
    // tag and is given a playlist content type.
    testsupport::HttpServer::Reply endless;
    endless.contentType = "application/vnd.apple.mpegurl";
    endless.body = "#EXTM3U\n#EXTINF:1,\nendless.ts\n";
    endless.endless = true;
    server.SetReply("/endless.m3u8", endless);
    testsupport::HttpServer::Reply segmentPlaylist;
    segmentPlaylist.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nendless.ts\n"
                           "#EXT-X-ENDLIST\n";
    server.SetReply("/index.m3u8", segmentPlaylist);
    testsupport::HttpServer::Reply endlessSegment;
    endlessSegment.contentType = "video/mp2t";
    // 64 MPEG-TS packets of 188 bytes, 12032 bytes in all, each byte 0x47 (the transport stream
    // sync byte), repeated endlessly.
    endlessSegment.body = QByteArray(188 * 64, '\x47');
    endlessSegment.endless = true;
    server.SetReply("/endless.ts", endlessSegment);
    lab.AddRedirect("/file", 302, QStringLiteral("file:///etc/hostname"));
    // A redirect back to its own path, so following it never ends.
    lab.AddRedirect("/loop", 302, QStringLiteral("/loop"));

    // Playlists: an endless one, a redirect to a local file, a redirect loop. None is served,
    // and the converter is told so at once.
    for (const QString& url :
         {server.Url("http://", "/endless.m3u8"), lab.Url("/file.m3u8"), lab.Url("/loop.m3u8")}) {
        const auto session = Relay()->Open(Options(url));
        // Each bad source must end in a 502 with a recorded cause, within the 60000 ms limit given
        // to curl.
        const TGot got = Get(session->Address(), "GET", 60000);
        EXPECT_EQ(got.status, 502) << qPrintable(url);
        EXPECT_FALSE(session->Stats().cause.empty()) << qPrintable(url);
        // 17 << 20 is 17 MiB (17,825,792 bytes): an upper bound on what the relay may read before
        // giving up on an endless playlist.
        EXPECT_LE(session->Stats().bytesFetched, 17 << 20) << qPrintable(url);
    }

    // An endless segment ends at the session's memory cap.
    relay::TSessionOptions options = Options(server.Url("http://", "/index.m3u8"));
    // 2 << 20 is 2 MiB (2,097,152 bytes). The segment handed to the reader may not exceed that,
    // and fetching must stop by 8 << 20 bytes.
    options.memoryCap = 2 << 20;
    const auto session = Relay()->Open(options);
    const TGot playlist = Get(session->Address());
    ASSERT_EQ(playlist.status, 200);
    const std::string prefix = session->Address().substr(0, session->Address().rfind('/') + 1);
    const std::size_t at = playlist.body.find(prefix);
    ASSERT_NE(at, std::string::npos) << playlist.body;
    const TGot segment = Get(playlist.body.substr(at, playlist.body.find('\n', at) - at));
    EXPECT_LE(segment.body.size(), std::size_t(2 << 20));
    EXPECT_LE(session->Stats().bytesFetched, 8 << 20);
}

// Unrelay replaces the session's playlist address in text with the source address. The lab is
// never served and no request is made, so text without an address stays as it is. A segment
// address the session never issued ("77.ts") is also left unchanged.
TEST(RelayUnrelay, TheConvertersMessagesNameTheStreamsOwnAddresses) {
    testsupport::HlsLab lab;
    const auto session = Relay()->Open(Options(lab.Url("/a/index.m3u8")));
    const std::string address = session->Address();
    EXPECT_EQ(session->Unrelay("Opening '" + address + "' for reading"),
              "Opening '" + lab.Url("/a/index.m3u8").toStdString() + "' for reading");
    EXPECT_EQ(session->Unrelay("no address here"), "no address here");
    const std::string prefix = address.substr(0, address.rfind('/') + 1);
    EXPECT_EQ(session->Unrelay(prefix + "77.ts"), prefix + "77.ts");
}

} // namespace

/*
 * Runs an HTTP server on the loopback address through libmicrohttpd. It serves files from
 * registered folders and, when a test asks, bends the answers: throttled or delayed bodies, byte
 * ranges on or off, injected error statuses, cut or stalled bodies, header requirements, cookies,
 * redirects and live playlists that slide over time. A request passes through OnUri, OnRequest,
 * HandleRequest and Decide, then through Produce for each block of its body, and each request that
 * reaches HandleRequest is recorded with its byte counts. All settings and records share FLock.
 * Waits sleep on FWake, which Stop and ReleaseStalls signal to end them.
 */
#include "support/hlslab.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace testsupport {

namespace {

// A deadline meaning none: WaitUntil then waits only for a stop or a stall release.
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();
// libmicrohttpd asks for at most this much of a body at a time.
constexpr size_t kBlockSize = 64 * 1024;

// Only the extension of the last path segment, lowercased, picks the type: "/a/Seg.TS" gets
// video/mp2t. A name without a dot, or with an unknown extension, gets application/octet-stream.
QByteArray ContentTypeFor(const QByteArray& path) {
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1).toLower();
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArray extension = dot < 0 ? QByteArray() : name.mid(dot + 1);
    if (extension == "m3u8")
        return "application/vnd.apple.mpegurl";
    if (extension == "ts")
        return "video/mp2t";
    if (extension == "m4s")
        return "video/iso.segment";
    if (extension == "mp4")
        return "video/mp4";
    if (extension == "aac")
        return "audio/aac";
    if (extension == "vtt")
        return "text/vtt";
    // Servers that disguise segments as pictures say so in the type too.
    if (extension == "png")
        return "image/png";
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    return "application/octet-stream";
}

// A Range header of one range: "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (several
// ranges, other units, nonsense) is not a range the lab answers, and the whole body goes.
struct RangeSpec {
    bool valid = false;
    qint64 first = -1; // -1 for a suffix
    qint64 last = -1;  // -1 when open, or the suffix's length for a suffix
};

// "bytes=100-199" gives first 100 and last 199; "bytes=100-" gives first 100 and last -1;
// "bytes=-500" gives first -1 and last 500. A reversed range such as "bytes=9-3", a negative
// number, or "bytes=-" leaves valid false.
RangeSpec ParseRange(const QByteArray& header) {
    RangeSpec spec;
    const QByteArray text = header.trimmed();
    // Any comma rejects the header, so a list of several ranges is never partly answered.
    if (!text.startsWith("bytes=") || text.contains(','))
        return spec;
    const QByteArray range = text.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    if (dash < 0)
        return spec;
    bool okFirst = true;
    bool okLast = true;
    const QByteArray first = range.left(dash).trimmed();
    const QByteArray last = range.mid(dash + 1).trimmed();
    if (first.isEmpty()) {
        spec.last = last.toLongLong(&okLast);
        spec.valid = okLast && spec.last >= 0;
        return spec;
    }
    spec.first = first.toLongLong(&okFirst);
    if (!last.isEmpty())
        spec.last = last.toLongLong(&okLast);
    spec.valid = okFirst && okLast && spec.first >= 0 && (spec.last < 0 || spec.last >= spec.first);
    return spec;
}

// A key starting with '/' must equal the path. Any other key matches a path ending in '/' plus the
// key, so "seg001.ts" matches "/hls/seg001.ts" but not "/hls/xseg001.ts".
bool PathMatches(const QByteArray& key, const QByteArray& path) {
    if (key.startsWith('/'))
        return path == key;
    return path.endsWith('/' + key);
}

// Gives the prefix a leading and a trailing slash: "hls" becomes "/hls/", and an empty prefix
// becomes "/".
QByteArray NormalPrefix(QByteArray prefix) {
    if (!prefix.startsWith('/'))
        prefix.prepend('/');
    if (!prefix.endsWith('/'))
        prefix.append('/');
    return prefix;
}

// The lab path a playlist's URI names, from the playlist's own path.
QByteArray ResolveUri(const QByteArray& playlistPath, QByteArray uri) {
    // The query is dropped first. An absolute URL keeps only its path, whatever its host. A
    // relative URI is joined to the playlist's folder and cleaned, so "/live/a/index.m3u8" with
    // "../seg1.ts" gives "/live/seg1.ts".
    uri = uri.left(uri.indexOf('?') < 0 ? uri.size() : uri.indexOf('?'));
    const qsizetype scheme = uri.indexOf("://");
    if (scheme >= 0) {
        const qsizetype slash = uri.indexOf('/', scheme + 3);
        return slash < 0 ? QByteArray("/") : uri.mid(slash);
    }
    if (!uri.startsWith('/'))
        uri.prepend(playlistPath.left(playlistPath.lastIndexOf('/') + 1));
    return QDir::cleanPath(QString::fromUtf8(uri)).toUtf8();
}

// An empty file name counts as failure without an open attempt; this is how a miss from FileFor
// reaches callers.
QByteArray ReadFile(const QString& file, bool* ok) {
    QFile in(file);
    *ok = !file.isEmpty() && in.open(QIODevice::ReadOnly);
    return *ok ? in.readAll() : QByteArray();
}

} // namespace

// What an answer will be; worked out under the lock, the file read afterwards without it.
struct HlsLab::Answer {
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body; // when file is empty
    QString file;    // its bytes are the body, ranges and all
    // A copy of FRanges at decision time; when false, Range headers are ignored and the whole file
    // goes out.
    bool ranges = true;
    // The body stops halfway and the connection closes.
    bool cut = false;
    // The body stops halfway and waits for ReleaseStalls or Stop before closing.
    bool stall = false;
};

// libmicrohttpd's per-request context: made when the request line arrives, gone when the
// request is complete.
struct HlsLab::RequestState {
    QByteArray target; // as sent, query included
    QByteArray method;
    QByteArray path;   // percent-decoded by libmicrohttpd
    bool seen = false; // the access handler has been called once
};

// A body being sent; owned by its libmicrohttpd response.
struct HlsLab::Body {
    HlsLab* lab = nullptr;
    QByteArray data;
    // The first byte of data to send, nonzero for a 206 answer; positions from libmicrohttpd count
    // from here.
    qint64 offset = 0;
    qint64 length = 0;
    qint64 stopAt = 0; // below length for a cut or stalled answer
    bool stall = false;
    // FStallGeneration when the body was made; a stall ends once the generation moves on.
    std::int64_t stallGeneration = 0;
    std::int64_t serial = 0; // of the request's record
    QByteArray path;
    // Pacing: bytes sent since paceStartUs at the rate in force then.
    qint64 rate = 0;
    std::int64_t paceStartUs = 0;
    qint64 paced = 0;
};

struct HlsLab::Callbacks {
    // Runs first for each request, before the headers are read; the raw target keeps the query,
    // which HandleRequest splits off later.
    static void* OnUri(void*, const char* uri, MHD_Connection*) {
        // Owned by libmicrohttpd's request context until OnCompleted takes it back.
        auto state = std::make_unique<RequestState>();
        state->target = uri;
        return state.release();
    }

    // Taking the pointer back into a unique_ptr frees the state on return, whatever the
    // termination code says.
    static void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        std::unique_ptr<RequestState> state(static_cast<RequestState*>(*context));
        *context = nullptr;
    }

    // The connection's serial, counted from 1, is stored in the socket context as an integer, not
    // a pointer; HandleRequest reads it back as Request::connection. Any event other than a start
    // counts as a close.
    static void OnConnection(void* cls, MHD_Connection*, void** socketContext,
                             MHD_ConnectionNotificationCode event) {
        HlsLab& lab = *static_cast<HlsLab*>(cls);
        std::lock_guard locker(lab.FLock);
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            const int serial = ++lab.FConnectionsOpened;
            *socketContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(serial));
            lab.FPeakConnections = std::max(lab.FPeakConnections, ++lab.FOpenConnections);
        } else {
            --lab.FOpenConnections;
        }
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*,
                                size_t* uploadDataSize, void** context) {
        auto* state = static_cast<RequestState*>(*context);
        // Without a state from OnUri, the request is refused.
        if (!state)
            return MHD_NO;
        // The first call brings the head; a body (none is expected) is read and dropped; the
        // last call, with nothing more to come, is the one to answer.
        if (!state->seen) {
            state->seen = true;
            state->method = method;
            state->path = url;
            return MHD_YES;
        }
        if (*uploadDataSize != 0) {
            *uploadDataSize = 0;
            return MHD_YES;
        }
        // A false result from HandleRequest returns MHD_NO, which makes libmicrohttpd drop the
        // connection.
        return static_cast<HlsLab*>(cls)->HandleRequest(connection, *state) ? MHD_YES : MHD_NO;
    }

    // Produce returns either a byte count or one of libmicrohttpd's end markers, passed through
    // unchanged.
    static ssize_t OnRead(void* cls, std::uint64_t position, char* buffer, size_t max) {
        Body& body = *static_cast<Body*>(cls);
        return static_cast<ssize_t>(body.lab->Produce(body, position, buffer, max));
    }

    // Called when the response is destroyed; the unique_ptr deletes the body.
    static void OnFreeBody(void* cls) { std::unique_ptr<Body> body(static_cast<Body*>(cls)); }
};

// Lets FDaemon's unique_ptr stop the daemon on reset, which joins its threads.
void HlsLab::DaemonStopper::operator()(MHD_Daemon* daemon) const {
    MHD_stop_daemon(daemon);
}

// The name compare ignores case and the first match wins; a missing header gives an empty array,
// the same as an empty value.
QByteArray HlsLab::Request::Header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HlsLab::HlsLab() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is read back after the start.
    address.sin_port = 0;
    // One thread per connection, so that an answer may sleep (throttle, latency, stall)
    // without holding up the others.
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    // The object is passed as the closure to OnRequest and OnConnection; OnUri and OnCompleted get
    // it too but ignore it.
    FDaemon.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::OnUri,
        this, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::OnConnection, this, MHD_OPTION_END));
    if (!FDaemon) {
        FError = QStringLiteral("libmicrohttpd could not start on 127.0.0.1");
        return;
    }
    // A failed port lookup sets FError while the daemon keeps running; Stop still shuts it down.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    FPort = info ? info->port : 0;
    if (FPort == 0)
        FError = QStringLiteral("libmicrohttpd gave no port");
}

HlsLab::~HlsLab() {
    Stop();
}

// FStopLock keeps two calls, such as an explicit Stop followed by the destructor's, from racing on
// the reset. FStopping is set under FLock, so WaitUntil sees it, and Produce ends any later block
// with an error.
void HlsLab::Stop() {
    std::lock_guard stopLocker(FStopLock);
    {
        std::lock_guard locker(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    // Joins the listening thread and every connection's thread; those that waited have been
    // woken above and give up.
    FDaemon.reset();
}

QString HlsLab::HostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(FPort);
}

QString HlsLab::Url(const QString& path) const {
    return QStringLiteral("http://") + HostAndPort() + path;
}

// Folders are appended, never replaced. FileFor picks the longest matching prefix and keeps the
// first among equals, so a later folder with an earlier folder's prefix is never chosen.
void HlsLab::Serve(const QString& folder, const QByteArray& prefix) {
    std::lock_guard locker(FLock);
    FFolders.push_back({NormalPrefix(prefix), QDir(folder).absolutePath()});
}

// A negative rate becomes 0, which turns throttling off; Produce picks up a change at its next
// block.
void HlsLab::SetThrottle(qint64 bytesPerSecond) {
    std::lock_guard locker(FLock);
    FThrottle = std::max<qint64>(0, bytesPerSecond);
}

void HlsLab::SetLatency(int ms) {
    std::lock_guard locker(FLock);
    FLatencyMs = std::max(0, ms);
}

void HlsLab::SetRanges(bool on) {
    std::lock_guard locker(FLock);
    FRanges = on;
}

// A rule is keyed by key and rangeOffset together, and setting it again replaces its fault, so one
// file can carry different faults for different byte ranges.
void HlsLab::SetFault(const QByteArray& key, Fault fault, qint64 rangeOffset) {
    std::lock_guard locker(FLock);
    for (FaultRule& rule : FFaults) {
        if (rule.key == key && rule.rangeOffset == rangeOffset) {
            rule.fault = fault;
            return;
        }
    }
    FFaults.push_back({key, rangeOffset, fault});
}

// Reads the playlist from disk to find the segment's resolved path and offset, so the fault fires
// only on requests whose range starts at that offset. An index outside the list changes nothing
// and returns false.
bool HlsLab::SetSegmentFault(const QByteArray& playlistPath, int index, Fault fault) {
    const std::vector<Segment> segments = Segments(playlistPath);
    if (index < 0 || index >= int(segments.size()))
        return false;
    const Segment& segment = segments[size_t(index)];
    SetFault(segment.path, fault, segment.offset);
    return true;
}

void HlsLab::ClearFaults() {
    std::lock_guard locker(FLock);
    FFaults.clear();
}

// Each stalled body remembers the generation taken when it was made. Bumping it ends every stall
// waiting now, while later stalls take the new generation and wait again.
void HlsLab::ReleaseStalls() {
    {
        std::lock_guard locker(FLock);
        ++FStallGeneration;
    }
    FWake.notify_all();
}

// Requirements add up: a request under pathPrefix must satisfy each of them, or Decide answers
// 403.
void HlsLab::RequireHeader(const QByteArray& name, const QByteArray& value, Match match,
                           const QByteArray& pathPrefix) {
    std::lock_guard locker(FLock);
    FRequirements.push_back({name, value, match, pathPrefix});
}

void HlsLab::ClearRequirements() {
    std::lock_guard locker(FLock);
    FRequirements.clear();
}

// Keyed by exact path; a second call for the same path replaces the cookie.
void HlsLab::SetCookieOn(const QByteArray& path, const QByteArray& setCookie) {
    std::lock_guard locker(FLock);
    FSetCookies[path] = setCookie;
}

// Decide takes the longest matching prefix and appends the rest of the path, and the query, to the
// target.
void HlsLab::AddRedirect(const QByteArray& prefix, int status, const QString& target) {
    std::lock_guard locker(FLock);
    FRedirects.push_back({prefix, status, target.toUtf8()});
}

void HlsLab::ClearRedirects() {
    std::lock_guard locker(FLock);
    FRedirects.clear();
}

// Builds a live playlist from a served file. Tags before the first segment become the header,
// minus media sequence, playlist type and end list. Each segment becomes one entry holding its
// tags and URI. Returns false when the source cannot be read, when window or segmentMs is below 1,
// or when no URI is found.
bool HlsLab::SetLive(const QByteArray& path, const QByteArray& sourcePath,
                     const LiveOptions& options) {
    bool ok = false;
    const QByteArray text = ReadFile(FileFor(sourcePath), &ok);
    if (!ok || options.window < 1 || options.segmentMs < 1)
        return false;
    Live live;
    live.options = options;
    QByteArray entry;
    bool inSegments = false;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith("#EXT-X-MEDIA-SEQUENCE") ||
            line.startsWith("#EXT-X-PLAYLIST-TYPE") || line.startsWith("#EXT-X-ENDLIST"))
            continue;
        // These tags open a segment, and later tags then join its entry until a URI closes it.
        // After a URI, any other tag goes back into the header rather than into the next entry.
        if (line.startsWith("#EXTINF") || line.startsWith("#EXT-X-BYTERANGE") ||
            line.startsWith("#EXT-X-DISCONTINUITY") || line.startsWith("#EXT-X-PROGRAM-DATE"))
            inSegments = true;
        if (!inSegments && line.startsWith('#')) {
            live.header += line + '\n';
            continue;
        }
        entry += line + '\n';
        if (!line.startsWith('#')) {
            live.entries.push_back(entry);
            entry.clear();
            inSegments = false;
        }
    }
    if (live.entries.empty())
        return false;
    // Replaces any live playlist at the same path and restarts its clock; LivePlaylist counts
    // elapsed time from here.
    live.startUs = NowUs();
    std::lock_guard locker(FLock);
    FLive[path] = std::move(live);
    return true;
}

// Freezes only once: a later call keeps the first time, and an unknown path is ignored.
void HlsLab::FreezeLive(const QByteArray& path) {
    std::lock_guard locker(FLock);
    const auto found = FLive.find(path);
    if (found != FLive.end() && found->second.frozenAtUs < 0)
        found->second.frozenAtUs = NowUs();
}

// Parses the playlist file on disk, never a live view. A URI counts only after an #EXTINF. For
// #EXT-X-BYTERANGE:length@offset the offset is taken as written; without @, the segment starts
// where the previous sub-range of the same file ended. So "1000@0" then "500" on one file give
// offsets 0 and 1000.
std::vector<HlsLab::Segment> HlsLab::Segments(const QByteArray& playlistPath) const {
    std::vector<Segment> segments;
    bool ok = false;
    const QByteArray text = ReadFile(FileFor(playlistPath), &ok);
    if (!ok)
        return segments;
    bool inSegment = false;
    qint64 rangeLength = -1;
    qint64 rangeOffset = -1;
    std::map<QByteArray, qint64> rangeEnds; // where the last sub-range of each file ended
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("#EXTINF")) {
            inSegment = true;
        } else if (line.startsWith("#EXT-X-BYTERANGE:")) {
            const QList<QByteArray> parts = line.mid(17).split('@');
            rangeLength = parts[0].toLongLong();
            rangeOffset = parts.size() > 1 ? parts[1].toLongLong() : -1;
        } else if (inSegment && !line.isEmpty() && !line.startsWith('#')) {
            Segment segment;
            segment.path = ResolveUri(playlistPath, line);
            if (rangeLength >= 0) {
                segment.offset = rangeOffset >= 0 ? rangeOffset : rangeEnds[segment.path];
                segment.length = rangeLength;
                rangeEnds[segment.path] = segment.offset + segment.length;
            }
            segments.push_back(segment);
            inSegment = false;
            rangeLength = rangeOffset = -1;
        }
    }
    return segments;
}

// Returns a copy, so a test can inspect it while requests continue.
std::vector<HlsLab::Request> HlsLab::Requests() const {
    std::lock_guard locker(FLock);
    return FRequests;
}

int HlsLab::RequestCount(const QByteArray& path) const {
    std::lock_guard locker(FLock);
    const auto found = FCounts.find(path);
    return found == FCounts.end() ? 0 : found->second.requests;
}

qint64 HlsLab::BytesSent(const QByteArray& path) const {
    std::lock_guard locker(FLock);
    const auto found = FCounts.find(path);
    return found == FCounts.end() ? 0 : found->second.bytes;
}

qint64 HlsLab::TotalBytesSent() const {
    std::lock_guard locker(FLock);
    return FTotalBytes;
}

int HlsLab::ConnectionsOpened() const {
    std::lock_guard locker(FLock);
    return FConnectionsOpened;
}

int HlsLab::PeakConnections() const {
    std::lock_guard locker(FLock);
    return FPeakConnections;
}

// FFirstSerial moves past the dropped records, so serials stay unique and Record returns null for
// requests still in flight. Connection counters are kept.
void HlsLab::ClearRecords() {
    std::lock_guard locker(FLock);
    FFirstSerial += std::int64_t(FRequests.size());
    FRequests.clear();
    FCounts.clear();
    FTotalBytes = 0;
}

// Uses the steady clock, so live windows and pacing ignore wall-clock changes; WaitUntil turns
// these values back into steady_clock time points.
std::int64_t HlsLab::NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns true only when the deadline passed with no stop and no stall release; false tells the
// caller to end the answer. A stallGeneration below 0 lets only FStopping end the wait early. With
// kForever, it waits for that end condition and returns false.
bool HlsLab::WaitUntil(std::unique_lock<std::mutex>& locker, std::int64_t deadlineUs,
                       std::int64_t stallGeneration) {
    const auto ended = [&] {
        return FStopping || (stallGeneration >= 0 && FStallGeneration != stallGeneration);
    };
    if (deadlineUs == kForever) {
        FWake.wait(locker, ended);
        return false;
    }
    // NowUs counts from the steady clock's epoch, so the microseconds convert straight back to a
    // time point.
    const std::chrono::steady_clock::time_point deadline{std::chrono::microseconds(deadlineUs)};
    return !FWake.wait_until(locker, deadline, ended);
}

// Records are indexed by serial minus FFirstSerial; the caller must hold FLock.
HlsLab::Request* HlsLab::Record(std::int64_t serial) {
    const std::int64_t index = serial - FFirstSerial;
    if (index < 0 || index >= std::int64_t(FRequests.size()))
        return nullptr;
    return &FRequests[size_t(index)];
}

// Matching path plus '/' lets "/hls" match prefix "/hls/" while "/hlsx/a" does not. The rest of
// the path is cleaned and rejected when empty or leading upward, so "/hls/../x" finds nothing.
// Only existing regular files are returned.
QString HlsLab::FileFor(const QByteArray& path) const {
    std::lock_guard locker(FLock);
    const Folder* best = nullptr;
    for (const Folder& folder : FFolders) {
        if ((path + '/').startsWith(folder.prefix) &&
            (!best || folder.prefix.size() > best->prefix.size()))
            best = &folder;
    }
    if (!best)
        return {};
    const QString rest = QDir::cleanPath(QString::fromUtf8(path.mid(best->prefix.size())));
    if (rest.isEmpty() || rest == QLatin1String("..") || rest.startsWith(QLatin1String("../")) ||
        rest.startsWith(QLatin1Char('/')))
        return {};
    const QString file = best->path + QLatin1Char('/') + rest;
    return QFileInfo(file).isFile() ? file : QString();
}

// Elapsed time, capped by FreezeLive and freezeAfterMs, gives the number of whole segments moved.
// The window ends at window-1+moved, never past the last entry. With window 3, segmentMs 1000, 10
// entries and 4.5 s elapsed, moved is 4, last 6 and first 4, so entries 4 to 6 go out with media
// sequence 4.
QByteArray HlsLab::LivePlaylist(const Live& live) const {
    std::int64_t elapsedUs = NowUs() - live.startUs;
    if (live.frozenAtUs >= 0)
        elapsedUs = std::min(elapsedUs, live.frozenAtUs - live.startUs);
    if (live.options.freezeAfterMs >= 0)
        elapsedUs =
            std::min<std::int64_t>(elapsedUs, std::int64_t(live.options.freezeAfterMs) * 1000);
    const std::int64_t moved = elapsedUs / (std::int64_t(live.options.segmentMs) * 1000);
    const std::int64_t count = std::int64_t(live.entries.size());
    const std::int64_t last = std::min<std::int64_t>(count - 1, live.options.window - 1 + moved);
    const std::int64_t first = std::max<std::int64_t>(0, last - live.options.window + 1);
    QByteArray text = live.header;
    text += "#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + '\n';
    for (std::int64_t i = first; i <= last; ++i)
        text += live.entries[size_t(i)];
    // The end list appears only when endAtLast is set and the window has reached the final entry;
    // until then the list stays live.
    if (live.options.endAtLast && last == count - 1)
        text += "#EXT-X-ENDLIST\n";
    return text;
}

// Checks run in order: header requirements (403), redirects, injected faults, live playlists, then
// files. The first that answers decides. A Set-Cookie header is added whatever the outcome.
HlsLab::Answer HlsLab::Decide(const Request& request) {
    const QByteArray& path = request.path;
    // Looked up before the lock: FileFor takes it too.
    const QString file = FileFor(path);
    std::lock_guard locker(FLock);
    Answer answer;
    answer.ranges = FRanges;
    if (const auto cookie = FSetCookies.find(path); cookie != FSetCookies.end())
        answer.headers.push_back({"Set-Cookie", cookie->second});
    // Returns a copy of answer after filling it, so headers added earlier, such as the cookie,
    // Location or Retry-After, go out with it.
    const auto text = [&answer](int status, const QByteArray& body) {
        answer.status = status;
        answer.headers.push_back({"Content-Type", "text/plain"});
        answer.body = body;
        return answer;
    };

    // A requirement is met when any request header of that name matches, since a name may repeat.
    for (const Requirement& requirement : FRequirements) {
        if (!path.startsWith(requirement.prefix))
            continue;
        bool met = false;
        for (const auto& [name, value] : request.headers) {
            if (name.compare(requirement.name, Qt::CaseInsensitive) == 0)
                met =
                    met || (requirement.match == Match::Equals ? value == requirement.value
                                                               : value.contains(requirement.value));
        }
        if (!met)
            return text(403, "forbidden\n");
    }

    const Redirect* redirect = nullptr;
    for (const Redirect& candidate : FRedirects) {
        if (path.startsWith(candidate.prefix) &&
            (!redirect || candidate.prefix.size() > redirect->prefix.size()))
            redirect = &candidate;
    }
    if (redirect) {
        QByteArray location = redirect->target + path.mid(redirect->prefix.size());
        if (!request.query.isEmpty())
            location += '?' + request.query;
        answer.headers.push_back({"Location", location});
        return text(redirect->status, "moved\n");
    }

    // first is -1 for a missing Range header or a suffix range, so a rule with an offset of 0 or
    // more never matches such requests.
    const qint64 rangeStart = ParseRange(request.range).first;
    // Only the first matching rule with uses left applies. A positive times counts down to 0,
    // while a negative one never runs out.
    for (FaultRule& rule : FFaults) {
        if (rule.fault.times == 0 || !PathMatches(rule.key, path) ||
            (rule.rangeOffset >= 0 && rule.rangeOffset != rangeStart))
            continue;
        if (rule.fault.times > 0)
            --rule.fault.times;
        const Fault& fault = rule.fault;
        // Retry-After is sent with any kind of fault, including cut and stall.
        if (fault.retryAfterS >= 0)
            answer.headers.push_back({"Retry-After", QByteArray::number(fault.retryAfterS)});
        switch (fault.kind) {
        case FaultKind::Unavailable:
            return text(503, "unavailable\n");
        case FaultKind::TooManyRequests:
            return text(429, "too many requests\n");
        case FaultKind::NotFound:
            return text(404, "not found\n");
        case FaultKind::Gone:
            return text(410, "gone\n");
        // Cut and stall keep the normal answer; HandleRequest applies them to its body.
        case FaultKind::CutHalfway:
            answer.cut = true;
            break;
        case FaultKind::StallHalfway:
            answer.stall = true;
            break;
        }
        break;
    }

    // A live playlist is made fresh for each request. Since answer.file stays empty, it ignores
    // ranges, but cut and stall still apply.
    const auto live = FLive.find(path);
    if (live != FLive.end()) {
        answer.headers.push_back({"Content-Type", "application/vnd.apple.mpegurl"});
        answer.body = LivePlaylist(live->second);
        return answer;
    }
    // With no file, cut and stall are dropped so the 404 text goes out whole.
    if (file.isEmpty()) {
        answer.cut = answer.stall = false;
        return text(404, "not found\n");
    }
    answer.headers.push_back({"Content-Type", ContentTypeFor(path)});
    answer.file = file;
    return answer;
}

// Records the request first, waits out the latency, then decides and builds the body. The record
// gets its status and length afterwards, and Produce adds the bytes as they go.
bool HlsLab::HandleRequest(MHD_Connection* connection, RequestState& state) {
    Request request;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    // The serial set by OnConnection, or 0 when libmicrohttpd gives no info.
    request.connection = info ? int(reinterpret_cast<std::uintptr_t>(info->socket_context)) : 0;
    request.method = state.method;
    request.path = state.path;
    const qsizetype question = state.target.indexOf('?');
    request.query = question < 0 ? QByteArray() : state.target.mid(question + 1);
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            static_cast<Request*>(cls)->headers.append(
                qMakePair(QByteArray(key), QByteArray(value ? value : "")));
            return MHD_YES;
        },
        &request);
    request.range = request.Header("Range");

    std::int64_t serial = 0;
    {
        std::unique_lock locker(FLock);
        // The serial is taken under the same lock as the push, so it names this record.
        serial = FFirstSerial + std::int64_t(FRequests.size());
        FRequests.push_back(request);
        ++FCounts[request.path].requests;
        // The wait releases FLock while it sleeps. With a latency of 0 the deadline has already
        // passed and the wait returns at once. A stop refuses the request.
        if (!WaitUntil(locker, NowUs() + std::int64_t(FLatencyMs) * 1000))
            return false;
    }

    // Runs outside the block above because Decide takes FLock itself.
    Answer answer = Decide(request);
    auto body = std::make_unique<Body>();
    body->lab = this;
    body->serial = serial;
    body->path = request.path;
    if (!answer.file.isEmpty()) {
        bool ok = false;
        // The file may be gone by the time of this read; the answer then becomes a plain 404,
        // dropping the cookie, the fault and ranges.
        body->data = ReadFile(answer.file, &ok);
        if (!ok) {
            answer = Answer();
            answer.status = 404;
            answer.headers.push_back({"Content-Type", "text/plain"});
            body->data = "not found\n";
        }
    } else {
        body->data = answer.body;
    }
    const qint64 size = body->data.size();
    body->length = size;
    if (!answer.file.isEmpty() && answer.ranges) {
        answer.headers.push_back({"Accept-Ranges", "bytes"});
        const RangeSpec range = ParseRange(request.range);
        if (range.valid) {
            qint64 first = range.first;
            // For a 1000-byte file: "bytes=100-" sends 100 to 999, "bytes=900-2000" is cut to 900
            // to 999, "bytes=-300" sends 700 to 999, and "bytes=-5000" sends all 1000 bytes.
            // "bytes=1000-" and "bytes=-0" give 416.
            qint64 last = range.last < 0 ? size - 1 : std::min(range.last, size - 1);
            if (first < 0) { // a suffix: the last n bytes
                first = std::max<qint64>(0, size - range.last);
                last = size - 1;
            }
            if (first >= size || (range.first < 0 && range.last == 0)) {
                answer.status = 416;
                answer.headers.push_back({"Content-Range", "bytes */" + QByteArray::number(size)});
                body->length = 0;
            } else {
                answer.status = 206;
                answer.headers.push_back({"Content-Range", "bytes " + QByteArray::number(first) +
                                                               '-' + QByteArray::number(last) +
                                                               '/' + QByteArray::number(size)});
                body->offset = first;
                body->length = last - first + 1;
            }
        }
    }
    body->stall = answer.stall;
    // Cut and stall stop at half of what is being sent, so a 206 answer of 400 bytes stops after
    // 200.
    body->stopAt = answer.cut || answer.stall ? body->length / 2 : body->length;
    {
        std::lock_guard locker(FLock);
        // The generation is read after Decide, so a ReleaseStalls in between does not free this
        // stall.
        body->stallGeneration = FStallGeneration;
        if (Request* record = Record(serial)) {
            record->status = answer.status;
            record->contentLength = body->length;
        }
    }

    // The announced length is body->length, so a body that stops at stopAt ends short of it.
    const std::unique_ptr<MHD_Response, void (*)(MHD_Response*)> response(
        MHD_create_response_from_callback(std::uint64_t(body->length), kBlockSize,
                                          &Callbacks::OnRead, body.get(), &Callbacks::OnFreeBody),
        &MHD_destroy_response);
    if (!response)
        return false;
    body.release(); // the response owns it now, and frees it through OnFreeBody
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response.get(), name.constData(), value.constData());
    // A failure to queue the response drops the connection.
    return MHD_queue_response(connection, unsigned(answer.status), response.get()) == MHD_YES;
}

// Each block is counted and paced under FLock, then copied without it; data is set in
// HandleRequest before the response exists.
std::int64_t HlsLab::Produce(Body& body, std::uint64_t position, char* buffer, size_t max) {
    const qint64 at = qint64(position);
    std::unique_lock locker(FLock);
    if (FStopping)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    // At the stop point, a stalled body first waits for ReleaseStalls or Stop; both kinds then end
    // with an error.
    if (at >= body.stopAt) {
        if (body.stall)
            WaitUntil(locker, kForever, body.stallGeneration);
        // Closes the connection short of the announced length.
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    qint64 count = std::min<qint64>(qint64(max), body.stopAt - at);
    if (FThrottle > 0) {
        // Small chunks, each sent when the connection's rate allows it, so a client sees a
        // steady trickle rather than bursts; a new rate starts its own reckoning.
        if (body.rate != FThrottle) {
            body.rate = FThrottle;
            body.paceStartUs = NowUs();
            body.paced = 0;
        }
        // Blocks are a twentieth of the rate, at least one byte, and each is due when the bytes
        // paced so far would be sent at that rate. At 10000 bytes a second, blocks are 500 bytes
        // and the first is due 50 ms after pacing began.
        count = std::min<qint64>(count, std::max<qint64>(1, body.rate / 20));
        const std::int64_t dueUs = body.paceStartUs + (body.paced + count) * 1000000 / body.rate;
        // A stop during the wait ends the body with an error.
        if (!WaitUntil(locker, dueUs))
            return MHD_CONTENT_READER_END_WITH_ERROR;
        body.paced += count;
    } else {
        // Turning throttling off forgets the rate, so turning it back on starts a new reckoning.
        body.rate = 0;
    }
    // Bytes count when they are handed over, so a cut body counts only what was sent. A record
    // dropped by ClearRecords is skipped, while FCounts starts again from zero for the path.
    if (Request* record = Record(body.serial))
        record->bytesSent += count;
    FCounts[body.path].bytes += count;
    FTotalBytes += count;
    locker.unlock();
    std::memcpy(buffer, body.data.constData() + body.offset + at, size_t(count));
    return count;
}

} // namespace testsupport

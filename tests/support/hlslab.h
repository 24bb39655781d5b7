#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace testsupport {

// A local HLS server that misbehaves the way real stream servers do, for the tests and the
// benchmarks of the relay and the queue. It serves folders of stream files by path over
// HTTP/1.1 with keep-alive, on 127.0.0.1 and an ephemeral port, and answers under conditions
// that may change at any moment: a throughput cap per connection, latency before every answer,
// segments that fail once or for good, cut or stalled answers, a required header, redirects,
// byte ranges on or off, and live playlists whose window slides with time. It records every
// request and what it sent.
//
// Threads: libmicrohttpd runs a listening thread and one thread per connection; those threads
// answer, and may sleep while they do (throttle, latency, stalls). Every public method may be
// called from any thread at any time, the test's thread included; conditions and records share
// one lock. The lab owns its daemon: the destructor (or Stop) wakes every answer that waits and
// joins all of libmicrohttpd's threads, so a stalled connection never holds a test's end.
//
// Paths given to the lab are URL paths as they arrive, percent-decoded, starting with '/'.
class HlsLab {
public:
    // What a spoiled answer does instead of the normal one.
    enum class FaultKind {
        Unavailable,     // 503 Service Unavailable
        TooManyRequests, // 429 Too Many Requests
        NotFound,        // 404 Not Found
        Gone,            // 410 Gone
        // 200 (or 206) with the Content-Length of the whole body, then half the body, then the
        // connection closes: a transfer cut by the network.
        CutHalfway,
        // Half the body, then silence with the connection held open, until ReleaseStalls, Stop
        // or the lab's end: a server that hangs in the middle of a segment.
        StallHalfway,
    };
    struct Fault {
        FaultKind kind = FaultKind::Unavailable;
        int times = 1;        // how many answers it spoils before the path recovers; -1 all
        int retryAfterS = -1; // 503 and 429: a Retry-After header of that many seconds when >= 0

        static Fault Unavailable(int retryAfterS = -1) {
            return {FaultKind::Unavailable, 1, retryAfterS};
        }
        static Fault TooManyRequests(int retryAfterS = -1) {
            return {FaultKind::TooManyRequests, 1, retryAfterS};
        }
        static Fault NotFound() { return {FaultKind::NotFound, -1, -1}; }
        static Fault Gone() { return {FaultKind::Gone, -1, -1}; }
        static Fault CutHalfway() { return {FaultKind::CutHalfway, 1, -1}; }
        static Fault StallHalfway() { return {FaultKind::StallHalfway, 1, -1}; }
    };

    enum class Match { Equals, Contains };

    // A media segment as a playlist names it, resolved to a path of this lab. A segment that is
    // a sub-range of a file (EXT-X-BYTERANGE) carries its offset and length; others have -1.
    struct Segment {
        QByteArray path;
        qint64 offset = -1;
        qint64 length = -1;
    };

    struct LiveOptions {
        int window = 3;         // segments in the playlist at once
        int segmentMs = 1000;   // the window moves on by one segment this often
        int freezeAfterMs = -1; // from this moment on the window stays where it is; -1 never
        // Once the window reaches the source's last segment: true adds #EXT-X-ENDLIST (the
        // event ended), false leaves the playlist as it is for good (a stream that stalled).
        bool endAtLast = false;
    };

    // One request as it arrived, and what the lab answered.
    struct Request {
        int connection = 0; // serial of the TCP connection it came on, from 1
        QByteArray method;  // "GET", "HEAD", ...
        QByteArray path;    // percent-decoded, without the query
        QByteArray query;   // as sent, without the '?'; empty when none
        QList<QPair<QByteArray, QByteArray>> headers; // as sent, in order
        QByteArray range;                             // the Range header, empty when none
        int status = 0;            // 0 when no answer was given (the lab stopped first)
        qint64 contentLength = -1; // the answer's announced body length
        qint64 bytesSent = 0;      // body bytes handed to the connection

        // The first header of that name (case-insensitive); empty when there is none.
        QByteArray Header(const QByteArray& name) const;
    };

    // Starts listening at once; Ok() tells whether it could.
    HlsLab();
    ~HlsLab();
    HlsLab(const HlsLab&) = delete;
    HlsLab& operator=(const HlsLab&) = delete;

    bool Ok() const { return FError.isEmpty(); }
    QString Error() const { return FError; }
    quint16 Port() const { return FPort; }
    // "127.0.0.1:<port>"
    QString HostAndPort() const;
    // "http://127.0.0.1:<port>" + path
    QString Url(const QString& path) const;

    // Serves the files of folder under the path prefix (the longest matching prefix wins).
    // Paths that climb out of the folder get 404.
    void Serve(const QString& folder, const QByteArray& prefix = "/");

    // Bytes a second each connection may carry (its bodies trickle in small chunks); 0 lifts
    // the cap. A change reaches answers under way at their next chunk.
    void SetThrottle(qint64 bytesPerSecond);
    // Every answer waits this long after its request has arrived.
    void SetLatency(int ms);
    // On (the default): Range requests get 206 with Content-Range, or 416 when they can't be
    // met. Off: Range is ignored and the whole body sent with 200, as many servers do.
    void SetRanges(bool on);

    // Spoils the answers for a path. A key starting with '/' is a whole path; any other key
    // names a file in whatever folder (the last element of the path). With rangeOffset >= 0
    // only requests whose Range starts there are spoiled: one segment of a single-file stream.
    // A new fault for the same key and offset replaces the old one.
    void SetFault(const QByteArray& key, Fault fault, qint64 rangeOffset = -1);
    // Spoils the segment at index (from 0) of the media playlist at playlistPath. False when
    // the playlist can't be read or has no such segment.
    bool SetSegmentFault(const QByteArray& playlistPath, int index, Fault fault);
    void ClearFaults();
    // Ends every stalled answer: each closes its connection, as a server that gave up.
    void ReleaseStalls();

    // Requests under pathPrefix without a header name whose value equals (or contains) value
    // get 403. Several requirements all apply. Checked before redirects, so a redirect's
    // target and the redirect itself can both demand it.
    void RequireHeader(const QByteArray& name, const QByteArray& value, Match match = Match::Equals,
                       const QByteArray& pathPrefix = "/");
    void ClearRequirements();
    // Answers for exactly path carry Set-Cookie: setCookie (a session cookie a CDN hands out
    // with the playlist and then asks for with every segment).
    void SetCookieOn(const QByteArray& path, const QByteArray& setCookie);

    // Requests under prefix are answered with status (301, 302, 307, 308) and a Location of
    // target followed by the rest of the path and the query. target is a path of this lab
    // ("/moved/"; the Location stays relative, as many servers send it) or an absolute
    // address, another lab's Url("/...") for instance.
    void AddRedirect(const QByteArray& prefix, int status, const QString& target);
    void ClearRedirects();

    // Serves at path a live media playlist made from the segments of the VOD playlist at
    // sourcePath, in the same folder (its URIs are kept as they are): a window that slides by
    // one segment every segmentMs from now, #EXT-X-MEDIA-SEQUENCE following, no
    // #EXT-X-ENDLIST. False when the source can't be read.
    bool SetLive(const QByteArray& path, const QByteArray& sourcePath, const LiveOptions& options);
    // The live playlist at path stops moving from now on.
    void FreezeLive(const QByteArray& path);

    // The media segments the playlist at playlistPath names, in order; empty when it can't be
    // read. URIs with a host of their own keep only their path.
    std::vector<Segment> Segments(const QByteArray& playlistPath) const;

    std::vector<Request> Requests() const;
    int RequestCount(const QByteArray& path) const;
    qint64 BytesSent(const QByteArray& path) const;
    qint64 TotalBytesSent() const;
    int ConnectionsOpened() const;
    // The most connections open at once.
    int PeakConnections() const;
    // Forgets the requests and the counts (not the conditions).
    void ClearRecords();

    // Ends the stalls and waits, closes every connection and stops listening. The lab answers
    // nothing afterwards. Called by the destructor; calling it twice is harmless.
    void Stop();

private:
    struct Body;
    struct RequestState;
    struct Answer;
    struct Folder {
        QByteArray prefix;
        QString path;
    };
    struct FaultRule {
        QByteArray key;
        qint64 rangeOffset = -1;
        Fault fault;
    };
    struct Requirement {
        QByteArray name;
        QByteArray value;
        Match match = Match::Equals;
        QByteArray prefix;
    };
    struct Redirect {
        QByteArray prefix;
        int status = 302;
        QByteArray target;
    };
    struct Live {
        QByteArray header;               // the source's lines before its first segment
        std::vector<QByteArray> entries; // each segment's lines, its URI last
        LiveOptions options;
        std::int64_t startUs = 0;
        std::int64_t frozenAtUs = -1;
    };
    struct PathCount {
        int requests = 0;
        qint64 bytes = 0;
    };
    struct DaemonStopper {
        void operator()(MHD_Daemon* daemon) const;
    };

    // libmicrohttpd's callbacks, with its own types; they see the lab's private parts.
    struct Callbacks;

    bool HandleRequest(MHD_Connection* connection, RequestState& state);
    Answer Decide(const Request& request);
    std::int64_t Produce(Body& body, std::uint64_t position, char* buffer, size_t max);
    // Waits on the lock until deadlineUs (NowUs's clock) or the lab stops; false when it
    // stopped. With stallGeneration >= 0 the wait also ends when ReleaseStalls moves past it.
    bool WaitUntil(std::unique_lock<std::mutex>& locker, std::int64_t deadlineUs,
                   std::int64_t stallGeneration = -1);
    static std::int64_t NowUs();
    QString FileFor(const QByteArray& path) const;
    QByteArray LivePlaylist(const Live& live) const;
    Request* Record(std::int64_t serial);

    QString FError;
    quint16 FPort = 0;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::int64_t FStallGeneration = 0;
    std::vector<Folder> FFolders;
    qint64 FThrottle = 0;
    int FLatencyMs = 0;
    bool FRanges = true;
    std::vector<FaultRule> FFaults;
    std::vector<Requirement> FRequirements;
    std::map<QByteArray, QByteArray> FSetCookies;
    std::vector<Redirect> FRedirects;
    std::map<QByteArray, Live> FLive;
    std::vector<Request> FRequests;
    std::int64_t FFirstSerial = 0; // the serial of FRequests[0]; ClearRecords moves it on
    std::map<QByteArray, PathCount> FCounts;
    qint64 FTotalBytes = 0;
    int FConnectionsOpened = 0;
    int FOpenConnections = 0;
    int FPeakConnections = 0;

    std::mutex FStopLock;                               // Stop may come from two threads at once
    std::unique_ptr<MHD_Daemon, DaemonStopper> FDaemon; // last: its threads use all of the above
};

} // namespace testsupport

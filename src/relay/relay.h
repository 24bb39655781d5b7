#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The loopback relay between the converter and a stream's servers.
//
// The converter reads an entry's stream through an address of ours on 127.0.0.1. We fetch
// what it asks for (and, for a media playlist it is consuming, the segments that follow, over
// several connections at once), retry and resume what fails, rewrite playlists so that every
// address in them is one of ours, and end the converter's waits when a run is being stopped,
// so that it always finishes its file.
//
// Threads: a TRelay and its sessions are made, asked and closed on any thread (the download
// queue uses the main thread). The relay runs one fetching thread (libcurl's multi interface)
// and one thread per converter connection (libmicrohttpd); neither calls back into the caller.
namespace relay {

using THeaders = std::vector<std::pair<std::string, std::string>>;

struct TSessionOptions {
    // The entry's address: an http(s) URL, or the path of a local playlist file.
    std::string source;
    // Sent on every upstream request of the session, redirects included; a User-Agent here
    // wins over userAgent.
    THeaders headers;
    // Empty: the relay's own.
    std::string userAgent;
    // The most transfers at once, 1 to 32.
    int connections = 8;
    // Master playlists: the index among the master's variants (0 for the first
    // EXT-X-STREAM-INF) to save; -1 the best (highest resolution, then bandwidth).
    int variant = -1;
    // Seconds without a byte from upstream while the converter waits (or without a new
    // segment in a live playlist) after which Stats().stalled is set; 0 never.
    int stallSeconds = 60;
    // The most bytes the session holds for the converter at once.
    std::int64_t memoryCap = std::int64_t(256) << 20;
};

// How a session's download goes, as the relay sees it.
struct TSessionStats {
    // A media playlist the converter consumes has no end (yet): a live stream.
    bool live = false;
    // Segments and seconds of the consumed media playlists (known for VOD once read).
    std::int64_t segmentsTotal = 0;
    double secondsTotal = 0.0;
    // Segments handed whole to the converter, and their seconds.
    std::int64_t segmentsDelivered = 0;
    double secondsDelivered = 0.0;
    // Segments the relay could not deliver (gone for good, or the retries ran out).
    std::int64_t segmentsMissing = 0;
    // Media bytes handed to the converter, and bytes fetched from upstream in all.
    std::int64_t bytesDelivered = 0;
    std::int64_t bytesFetched = 0;
    // The largest EXT-X-TARGETDURATION seen, in seconds.
    double targetDuration = 0.0;
    // The upstream has been silent for stallSeconds while the converter waits, or a live
    // playlist has not advanced for that long.
    bool stalled = false;
    // Why a playlist or key could not be fetched when no server answered at all ("Connection
    // refused", "Could not resolve host: example.com", ...); empty otherwise.
    std::string cause;
};

class TRelay;
struct TSessionCore;

// One entry's run. Made by TRelay::Open; closing it (or destroying it) ends its transfers and
// makes its addresses unknown.
class TSession {
public:
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // The address to hand the converter.
    const std::string& Address() const { return FAddress; }
    TSessionStats Stats() const;
    // The converter has been asked to end: from now on nothing waits. A segment being served
    // ends where its bytes stop, a segment not yet started is refused at once, and a live
    // playlist's next reload comes back with an end tag.
    void Finish();
    // The text with every address of this session replaced by the upstream address it stands
    // for (for the converter's messages, which name ours).
    std::string Unrelay(std::string_view text) const;
    void Close();

private:
    friend class TRelay;
    TSession(std::shared_ptr<TRelay> relay, std::shared_ptr<TSessionCore> core,
             std::string address);

    std::shared_ptr<TRelay> FRelay;
    std::shared_ptr<TSessionCore> FCore;
    std::string FAddress;
};

// The relay's server and fetcher. Start() listens on 127.0.0.1 on a free port.
class TRelay : public std::enable_shared_from_this<TRelay> {
public:
    // Raises std::runtime_error when it can't listen or start its threads.
    static std::shared_ptr<TRelay> Start();
    ~TRelay();
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    std::uint16_t Port() const;
    std::unique_ptr<TSession> Open(TSessionOptions options);

    struct TImpl;

private:
    TRelay();
    friend class TSession;
    void Forget(const std::shared_ptr<TSessionCore>& core);

    std::unique_ptr<TImpl> FImpl;
};

// The relay's own User-Agent.
std::string DefaultUserAgent();

} // namespace relay

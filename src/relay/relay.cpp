#include "relay/relay.h"

#include "relay/curlrequest.h"
#include "relay/playlist.h"

#include <curl/curl.h>
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

namespace relay {

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;
using namespace std::chrono_literals;

// A playlist larger than this is no playlist: an endless answer must not grow memory.
constexpr std::int64_t kPlaylistCap = 16 << 20;
// Retries: a transfer that fails is tried again this many times in all, within this long of
// its first failure; an answer that says the resource is not there, twice at most.
constexpr int kMaxTries = 5;
constexpr auto kRetryBudget = 30s;
constexpr int kMaxTriesGone = 2;
// How often the fetching thread looks at timers (retries due, the rate, paused transfers).
constexpr int kTickMs = 50;
// A reader that waits looks at the session's state at least this often.
constexpr auto kReaderWait = 250ms;
// How often the number of connections is reconsidered while it could grow.
constexpr auto kRateWindow = 250ms;
// How many bytes of a segment are enough to tell its kind.
constexpr std::int64_t kSniffBytes = 1024;

std::string RandomToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("no random numbers: ") + std::strerror(errno));
        }
        got += std::size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool IsHttpAddress(std::string_view s) {
    auto starts = [&](std::string_view p) {
        if (s.size() < p.size())
            return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != p[i])
                return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

// file:// address of a local path, every byte outside the unreserved set and "/" escaped.
std::string FileAddress(const std::string& path) {
    std::string out = "file://";
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string_view UriExtension(std::string_view uri) {
    const std::size_t end = uri.find_first_of("?#");
    uri = uri.substr(0, end);
    const std::size_t slash = uri.rfind('/');
    const std::size_t dot = uri.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return uri.substr(dot + 1);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The kind a segment is served as when its first bytes tell nothing (encrypted, say).
std::string FallbackExtension(std::string_view uri, bool hasMap) {
    const std::string ext = Lower(UriExtension(uri));
    for (const char* known : {"ts", "aac", "m4s", "mp4", "m4a", "m4v", "vtt", "webvtt", "mp3",
                              "ac3", "ec3", "eac3", "cmfv", "cmfa"})
        if (ext == known)
            return ext;
    return hasMap ? "m4s" : "ts";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One session's state. Every field is guarded by mutex; cv wakes the converter's connections.

struct TResource {
    enum class TKind { Playlist, Segment, Map, Key };
    enum class TState { Idle, Active, Backoff, Done, Failed };

    TKind kind = TKind::Segment;
    std::string url;
    std::string ext;
    std::int64_t rangeOffset = 0;
    std::int64_t rangeLength = -1;
    // Segments: the playlist they belong to, their sequence number and length.
    int playlist = -1;
    std::int64_t sequence = -1;
    double duration = 0.0;

    TState state = TState::Idle;
    std::string data;           // bytes 0 .. have-1 of the resource (emptied once delivered)
    std::int64_t have = 0;      // bytes received
    std::int64_t expected = -1; // whole length once an answer told it
    bool released = false;      // delivered whole and its bytes let go
    bool rangesWork = true;     // the server honoured a Range request (or was never asked)
    int tries = 0;
    TTime firstFailure{};
    TTime retryAt{};
    int failStatus = 0; // the HTTP status of the last failed answer, 0 when none came
    std::string effectiveUrl;
    int readers = 0;     // converter connections waiting on or reading it
    bool wanted = false; // asked for (read-ahead or a reader), not yet started
    // A media playlist the converter saves from: the entry's own, or the variant kept from
    // its master (a rendition it may only probe is not).
    bool saved = false;
    bool counted = false; // its delivery or loss is in the session's counts
};

struct TPlaylistState {
    bool consumed = false; // the converter has asked for one of its segments
    bool live = true;
    std::string ext; // how its segments are served, once known
    std::vector<int> segments;
    std::int64_t readSequence = -1; // the latest segment the converter asked for
    std::int64_t lastSequenceEnd = -1;
    TTime lastAdvance{};
    std::string lastText; // the last upstream text, for the reload after a stop
    double secondsTotal = 0.0;
};

struct TSessionCore {
    TSessionOptions options;
    std::string token;
    std::string prefix; // http://127.0.0.1:port/token/
    bool local = false;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    bool finished = false;

    // A deque: readers hold references to their resource across waits, while others are added.
    std::deque<TResource> resources;
    std::map<std::tuple<std::string, std::int64_t, std::int64_t>, int> ids;
    std::map<int, TPlaylistState> playlists;

    // Transfers and the number allowed at once.
    int active = 0;
    int limit = 1;
    TTime notBefore{};
    // The rate the last time the limit grew, and the window being measured.
    double rateAtGrowth = 0.0;
    TTime windowStart{};
    std::int64_t windowBytes = 0;
    std::int64_t buffered = 0;

    // Stalls: when the upstream last sent a byte, and since when a reader waits for one.
    TTime lastUpstream{};
    int blockedReaders = 0;
    TTime blockedSince{};

    TSessionStats stats;
    std::function<void()> wake; // wakes the fetching thread
    // What every upstream request of the entry sends, made once: its headers, and the cookies
    // servers set for it (a CDN's token handed out with the playlist), sent back with its later
    // requests as ffmpeg and browsers do. Read by the fetching thread only; both outlive every
    // transfer, which holds the core.
    TRequestHeaders requestHeaders;
    TShareHandle cookies;

    int AddResource(TResource::TKind kind, const std::string& url, std::int64_t offset,
                    std::int64_t length, const std::string& ext) {
        const auto key = std::make_tuple(url, offset, length);
        const auto it = ids.find(key);
        if (it != ids.end()) {
            TResource& r = resources[std::size_t(it->second)];
            if (r.ext.empty())
                r.ext = ext;
            return it->second;
        }
        TResource r;
        r.kind = kind;
        r.url = url;
        r.rangeOffset = offset;
        r.rangeLength = length;
        r.expected = length;
        r.ext = ext;
        resources.push_back(std::move(r));
        const int id = int(resources.size() - 1);
        ids.emplace(key, id);
        return id;
    }

    std::string Address(int id) const {
        return prefix + std::to_string(id) + "." + resources[std::size_t(id)].ext;
    }

    void ResetForFetch(TResource& r) {
        buffered -= std::int64_t(r.data.size());
        r.data.clear();
        r.data.shrink_to_fit();
        r.have = 0;
        r.expected = r.rangeLength;
        r.released = false;
        r.state = TResource::TState::Idle;
        r.tries = 0;
        r.firstFailure = TTime{};
        r.failStatus = 0;
        r.wanted = true;
    }

    void Release(TResource& r) {
        buffered -= std::int64_t(r.data.size());
        r.data.clear();
        r.data.shrink_to_fit();
        r.released = true;
    }
};

// ---------------------------------------------------------------------------------------------
// The fetching thread: libcurl's multi interface. Only this thread touches curl handles.

namespace {

struct TTransfer {
    std::shared_ptr<TSessionCore> core;
    int id = -1;
    TEasyHandle easy;
    std::int64_t requestedFrom = 0; // absolute offset asked for
    bool first = true;
    std::int64_t skip = 0;
    bool paused = false;
    int badStatus = 0;
    int retryAfter = -1;
    std::int64_t rangeStart = -1;
    std::int64_t rangeTotal = -1;
    enum class TStop { None, Complete, Closed, TooLarge, Status } stop = TStop::None;
    char error[CURL_ERROR_SIZE] = {};
};

} // namespace

struct TRelay::TImpl {
    // Listening.
    struct TDaemonDeleter {
        void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
    };
    std::unique_ptr<MHD_Daemon, TDaemonDeleter> daemon;
    std::uint16_t port = 0;

    // Sessions by token. Guarded by sessionsMutex.
    std::mutex sessionsMutex;
    std::unordered_map<std::string, std::shared_ptr<TSessionCore>> sessions;

    // Fetching.
    CURLM* multi = nullptr;
    std::thread fetcher;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<TTransfer>> transfers; // fetching thread only

    std::shared_ptr<TSessionCore> Find(const std::string& token) {
        std::lock_guard lock(sessionsMutex);
        const auto it = sessions.find(token);
        return it == sessions.end() ? nullptr : it->second;
    }

    void Wake() {
        if (multi)
            curl_multi_wakeup(multi);
    }

    void FetchLoop();
    void Schedule(const std::shared_ptr<TSessionCore>& core, TTime now);
    void StartTransfer(const std::shared_ptr<TSessionCore>& core, int id);
    void Finished(TTransfer& t, CURLcode result);

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* uploadData,
                             size_t* uploadSize, void** context);
};

namespace {

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const std::string_view line(buffer, size * count);
    const std::string lower = Lower(line.substr(0, std::min<std::size_t>(line.size(), 64)));
    if (lower.rfind("http/", 0) == 0) {
        // A new answer (after a redirect, say): what the one before said no longer counts.
        t.retryAfter = -1;
        t.rangeStart = -1;
        t.rangeTotal = -1;
    } else if (lower.rfind("retry-after:", 0) == 0) {
        std::string_view v = line.substr(12);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        int seconds = 0;
        bool digits = !v.empty() && std::isdigit(static_cast<unsigned char>(v.front()));
        for (std::size_t i = 0; digits && i < v.size() && std::isdigit((unsigned char)v[i]); ++i)
            seconds = std::min(seconds * 10 + (v[i] - '0'), 3600);
        // A date instead of seconds: a few seconds is as good a guess as any.
        t.retryAfter = digits ? seconds : 5;
    } else if (lower.rfind("content-range:", 0) == 0) {
        const std::string v = Lower(line.substr(14));
        const std::size_t b = v.find("bytes");
        if (b != std::string::npos) {
            long long start = -1, end = -1, total = -1;
            if (std::sscanf(v.c_str() + b + 5, " %lld-%lld/%lld", &start, &end, &total) >= 2) {
                t.rangeStart = start;
                t.rangeTotal = total;
            }
        }
    }
    return size * count;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const std::size_t n = size * count;
    TSessionCore& core = *t.core;
    std::unique_lock lock(core.mutex);
    if (core.closed) {
        t.stop = TTransfer::TStop::Closed;
        return 0;
    }
    TResource& r = core.resources[std::size_t(t.id)];
    if (t.first) {
        long code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code != 0 && (code < 200 || code > 299)) {
            t.badStatus = int(code);
            t.stop = TTransfer::TStop::Status;
            return 0;
        }
        // Where the body starts in the whole resource: a 206 says so, anything else is the
        // resource from its first byte (a server that ignores Range).
        std::int64_t bodyStart = 0;
        if (code == 206 && t.rangeStart >= 0) {
            bodyStart = t.rangeStart;
        } else if (t.requestedFrom > 0) {
            r.rangesWork = false;
        }
        t.skip = r.rangeOffset + r.have - bodyStart;
        if (t.skip < 0) {
            // Earlier than asked for: nothing sane to do with it.
            t.badStatus = int(code);
            t.stop = TTransfer::TStop::Status;
            return 0;
        }
        if (r.expected < 0 && r.rangeLength >= 0) {
            r.expected = r.rangeLength;
        } else if (r.expected < 0) {
            curl_off_t length = -1;
            curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (code == 206 && t.rangeTotal >= 0)
                r.expected = t.rangeTotal - r.rangeOffset;
            else if (code != 206 && length >= 0 && r.kind != TResource::TKind::Playlist)
                r.expected = length - r.rangeOffset;
        }
        t.first = false;
    }
    // Above the session's cap, bytes nobody waits for can wait in the socket.
    if (core.buffered >= core.options.memoryCap && r.readers == 0 &&
        r.kind == TResource::TKind::Segment) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const TTime now = TClock::now();
    core.lastUpstream = now;
    core.stats.bytesFetched += std::int64_t(n);
    core.windowBytes += std::int64_t(n);

    std::size_t from = 0;
    if (t.skip > 0) {
        const std::size_t s = std::size_t(std::min<std::int64_t>(t.skip, std::int64_t(n)));
        t.skip -= std::int64_t(s);
        from = s;
    }
    std::size_t take = n - from;
    bool complete = false;
    if (r.expected >= 0 && r.have + std::int64_t(take) >= r.expected) {
        take = std::size_t(r.expected - r.have);
        complete = true;
    }
    const std::int64_t cap =
        r.kind == TResource::TKind::Playlist ? kPlaylistCap : core.options.memoryCap;
    if (r.have + std::int64_t(take) > cap) {
        t.stop = TTransfer::TStop::TooLarge;
        return 0;
    }
    r.data.append(data + from, take);
    r.have += std::int64_t(take);
    core.buffered += std::int64_t(take);
    core.cv.notify_all();
    if (complete && from + take < n) {
        // The server sends more than the range we need (it ignored Range): enough.
        t.stop = TTransfer::TStop::Complete;
        return 0;
    }
    return n;
}

} // namespace

void TRelay::TImpl::StartTransfer(const std::shared_ptr<TSessionCore>& core, int id) {
    // Called with core->mutex held.
    TResource& r = core->resources[std::size_t(id)];
    auto t = std::make_unique<TTransfer>();
    t->core = core;
    t->id = id;
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
        r.state = TResource::TState::Failed;
        core->cv.notify_all();
        return;
    }
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, core->local ? "file,http,https" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // The entry's headers (a Referer, a session cookie) go with every request of the entry,
    // also where a redirect leads to another host: that is where such streams keep segments.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // A server that sends less than a byte a second for 20 s is as good as gone.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 20L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (r.kind == TResource::TKind::Playlist) {
        // Playlists are text and compress well; segments are sized by their length.
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    }

    ApplyRequestHeaders(e, core->requestHeaders, core->cookies.get());

    if (r.kind == TResource::TKind::Playlist) {
        // Always the whole text afresh: a live playlist changes between two reads.
        core->buffered -= std::int64_t(r.data.size());
        r.data.clear();
        r.have = 0;
        r.expected = -1;
    }
    // Resume where the bytes stop when the server allows it; else from the start, skipping
    // what we already have.
    const std::int64_t from = r.rangeOffset + (r.rangesWork ? r.have : 0);
    t->requestedFrom = from;
    if (from > 0 || r.rangeLength >= 0) {
        std::string range = std::to_string(from) + "-";
        if (r.rangeLength >= 0)
            range += std::to_string(r.rangeOffset + r.rangeLength - 1);
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    }
    r.state = TResource::TState::Active;
    r.wanted = false;
    ++r.tries;
    ++core->active;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        --core->active;
        r.state = TResource::TState::Failed;
        core->cv.notify_all();
        return;
    }
    transfers.push_back(std::move(t));
}

void TRelay::TImpl::Schedule(const std::shared_ptr<TSessionCore>& core, TTime now) {
    std::lock_guard lock(core->mutex);
    TSessionCore& s = *core;
    if (s.closed)
        return;
    const int most = std::clamp(s.options.connections, 1, 32);

    // Grow toward the most while more connections still bring more bytes.
    if (now - s.windowStart >= kRateWindow) {
        const double seconds = std::chrono::duration<double>(now - s.windowStart).count();
        const double rate = double(s.windowBytes) / seconds;
        // Only a window with every connection busy says anything about more of them.
        if (s.active >= s.limit && s.limit < most && rate > s.rateAtGrowth * 1.1 &&
            now >= s.notBefore) {
            s.rateAtGrowth = rate;
            s.limit = std::min(most, s.limit * 2);
        }
        s.windowStart = now;
        s.windowBytes = 0;
    }

    auto due = [&](const TResource& r) {
        return r.state == TResource::TState::Idle ||
               (r.state == TResource::TState::Backoff && now >= r.retryAt);
    };
    // First what a reader waits for: playlists and keys at once, segments within the limit.
    for (std::size_t i = 0; i < s.resources.size(); ++i) {
        TResource& r = s.resources[i];
        if (!(r.wanted || r.readers > 0) || !due(r))
            continue;
        if (r.kind == TResource::TKind::Segment && s.active >= s.limit)
            continue;
        StartTransfer(core, int(i));
    }
    if (s.finished || now < s.notBefore)
        return;
    // Then the segments that follow, in the playlists being consumed.
    for (auto& [pid, p] : s.playlists) {
        if (!p.consumed)
            continue;
        for (const int id : p.segments) {
            if (s.active >= s.limit || s.buffered >= s.options.memoryCap)
                return;
            TResource& r = s.resources[std::size_t(id)];
            if (r.sequence < p.readSequence || r.state == TResource::TState::Done || r.counted ||
                !due(r))
                continue;
            StartTransfer(core, id);
        }
    }
}

void TRelay::TImpl::Finished(TTransfer& t, CURLcode result) {
    TSessionCore& s = *t.core;
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    long osErrno = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &osErrno);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);

    std::lock_guard lock(s.mutex);
    --s.active;
    TResource& r = s.resources[std::size_t(t.id)];
    if (effective)
        r.effectiveUrl = effective;
    const TTime now = TClock::now();
    s.lastUpstream = now;
    if (t.stop == TTransfer::TStop::Closed || s.closed) {
        r.state = TResource::TState::Failed;
        s.cv.notify_all();
        return;
    }
    bool ok = t.stop == TTransfer::TStop::Complete ||
              (result == CURLE_OK && t.stop == TTransfer::TStop::None &&
               (code == 0 || (code >= 200 && code <= 299)));
    if (ok && r.expected >= 0 && r.have < r.expected)
        ok = false; // cut short of the length it announced
    if (ok) {
        if (r.expected < 0)
            r.expected = r.have;
        r.state = TResource::TState::Done;
        s.cv.notify_all();
        return;
    }

    int status = t.badStatus ? t.badStatus : (code >= 400 ? int(code) : 0);
    if (t.stop == TTransfer::TStop::Status && !status)
        status = int(code);
    r.failStatus = status;
    // What no retry mends: an address or a redirect we refuse, a certificate that fails, a
    // local file that is not there.
    const bool refused = result == CURLE_UNSUPPORTED_PROTOCOL ||
                         result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_URL_MALFORMAT ||
                         result == CURLE_PEER_FAILED_VERIFICATION ||
                         result == CURLE_SSL_CERTPROBLEM || result == CURLE_SSL_CACERT_BADFILE ||
                         result == CURLE_FILE_COULDNT_READ_FILE;
    const bool final = t.stop == TTransfer::TStop::TooLarge || refused;
    const bool gone =
        status == 400 || status == 401 || status == 403 || status == 404 || status == 410;
    const bool overloaded =
        status == 429 || status == 503 ||
        (status == 0 && (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT));
    if (overloaded) {
        // The server asks for less: fewer connections, and a pause when it names one.
        s.limit = std::max(1, s.limit / 2);
        s.rateAtGrowth = 0.0;
        if (t.retryAfter > 0)
            s.notBefore = std::max(s.notBefore, now + std::chrono::seconds(t.retryAfter));
    }
    if (r.firstFailure == TTime{})
        r.firstFailure = now;
    const bool budgetLeft =
        r.tries < (gone ? kMaxTriesGone : kMaxTries) && now - r.firstFailure < kRetryBudget;
    if (!final && budgetLeft) {
        // Exponential backoff with jitter, or what the server asked for.
        static thread_local std::minstd_rand jitter{std::random_device{}()};
        const double base = 0.5 * double(1 << std::min(r.tries - 1, 4));
        const double factor = 0.5 + double(jitter() % 1000) / 1000.0;
        auto delay = std::chrono::duration_cast<TClock::duration>(
            std::chrono::duration<double>(std::min(8.0, base * factor)));
        if (t.retryAfter >= 0)
            delay = std::chrono::seconds(t.retryAfter);
        if (now + delay - r.firstFailure < kRetryBudget) {
            r.state = TResource::TState::Backoff;
            r.retryAt = now + delay;
            s.cv.notify_all();
            return;
        }
    }
    r.state = TResource::TState::Failed;
    if (r.kind != TResource::TKind::Segment && status == 0 && s.stats.cause.empty()) {
        // No server answered: the converter can't know why, so we say it.
        if (t.stop == TTransfer::TStop::TooLarge)
            s.stats.cause = "answer too large";
        else if (result == CURLE_COULDNT_CONNECT && osErrno != 0)
            s.stats.cause = std::strerror(int(osErrno));
        else if (t.error[0])
            s.stats.cause = t.error;
        else
            s.stats.cause = curl_easy_strerror(result);
    }
    s.cv.notify_all();
}

void TRelay::TImpl::FetchLoop() {
    TTime lastTick{};
    while (!stopping) {
        const TTime now = TClock::now();
        std::vector<std::shared_ptr<TSessionCore>> live;
        {
            std::lock_guard lock(sessionsMutex);
            for (const auto& [token, core] : sessions)
                live.push_back(core);
        }
        // Transfers of closed sessions go at once.
        for (auto it = transfers.begin(); it != transfers.end();) {
            if ((*it)->core->closed) {
                curl_multi_remove_handle(multi, (*it)->easy.get());
                {
                    std::lock_guard lock((*it)->core->mutex);
                    --(*it)->core->active;
                }
                it = transfers.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& core : live)
            Schedule(core, now);
        // Paused transfers go on once there is room again or a reader waits for them.
        if (now - lastTick >= std::chrono::milliseconds(kTickMs)) {
            lastTick = now;
            for (const auto& t : transfers) {
                if (!t->paused)
                    continue;
                bool resume = false;
                {
                    std::lock_guard lock(t->core->mutex);
                    const TResource& r = t->core->resources[std::size_t(t->id)];
                    resume =
                        t->core->buffered < t->core->options.memoryCap * 9 / 10 || r.readers > 0;
                }
                if (resume) {
                    t->paused = false;
                    // Outside the lock: resuming delivers the held bytes at once.
                    curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
                }
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            TTransfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode result = msg->data.result;
            curl_multi_remove_handle(multi, msg->easy_handle);
            if (!t)
                continue;
            Finished(*t, result);
            const auto it = std::find_if(transfers.begin(), transfers.end(),
                                         [&](const auto& p) { return p.get() == t; });
            if (it != transfers.end())
                transfers.erase(it);
        }
        int fds = 0;
        curl_multi_poll(multi, nullptr, 0, kTickMs, &fds);
    }
    for (const auto& t : transfers)
        curl_multi_remove_handle(multi, t->easy.get());
    transfers.clear();
}

// ---------------------------------------------------------------------------------------------
// Serving the converter: one thread per connection, which may wait.

namespace {

struct TReader {
    std::shared_ptr<TSessionCore> core;
    int id = -1;
    std::int64_t start = 0;
    std::int64_t sent = 0; // bytes handed to the connection
};

MHD_Result Respond(MHD_Connection* connection, unsigned status, std::string_view body,
                   const char* contentType = "text/plain") {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// Counts a segment's end (delivered whole or lost) once. Called with the session's lock held.
void CountSegment(TSessionCore& s, TResource& r, bool delivered) {
    if (r.kind != TResource::TKind::Segment || r.counted)
        return;
    r.counted = true;
    if (delivered) {
        ++s.stats.segmentsDelivered;
        s.stats.secondsDelivered += r.duration;
    } else {
        ++s.stats.segmentsMissing;
    }
}

ssize_t ReadSegment(void* cls, uint64_t pos, char* buf, size_t max) {
    auto& reader = *static_cast<TReader*>(cls);
    TSessionCore& s = *reader.core;
    std::unique_lock lock(s.mutex);
    TResource& r = s.resources[std::size_t(reader.id)];
    const std::int64_t at = reader.start + std::int64_t(pos);
    bool blocked = false;
    auto unblock = [&] {
        if (blocked && --s.blockedReaders == 0)
            s.blockedSince = TTime{};
        blocked = false;
    };
    for (;;) {
        if (!r.released && r.have > at) {
            unblock();
            const std::size_t n =
                std::size_t(std::min<std::int64_t>(r.have - at, std::int64_t(max)));
            std::memcpy(buf, r.data.data() + at, n);
            if (r.kind == TResource::TKind::Segment)
                s.stats.bytesDelivered += std::int64_t(n);
            reader.sent += std::int64_t(n);
            return ssize_t(n);
        }
        if (r.state == TResource::TState::Done && at >= r.have) {
            unblock();
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (r.state == TResource::TState::Failed || s.closed) {
            unblock();
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        if (s.finished) {
            // Being stopped: the segment ends where its bytes stop, so that the converter
            // finishes its file instead of waiting in a read.
            unblock();
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (!blocked) {
            blocked = true;
            if (s.blockedReaders++ == 0)
                s.blockedSince = TClock::now();
        }
        s.cv.wait_for(lock, kReaderWait);
    }
}

// The answer is over: the whole resource went out, or the converter or the session ended it.
void FreeReader(void* cls) {
    std::unique_ptr<TReader> reader(static_cast<TReader*>(cls));
    TSessionCore& s = *reader->core;
    std::lock_guard lock(s.mutex);
    TResource& r = s.resources[std::size_t(reader->id)];
    --r.readers;
    // Every byte went out (the transfer may not have told its end yet): delivered whole.
    const std::int64_t end = reader->start + reader->sent;
    const bool whole =
        r.expected >= 0 ? end >= r.expected : r.state == TResource::TState::Done && end >= r.have;
    if (whole && !r.released) {
        CountSegment(s, r, true);
        if (r.readers == 0)
            s.Release(r);
        s.wake();
    } else if (r.state == TResource::TState::Failed) {
        CountSegment(s, r, false);
    }
}

// Waits until pred holds, the session is finished or closed. Lock held.
template <class Pred> void WaitFor(TSessionCore& s, std::unique_lock<std::mutex>& lock, Pred pred) {
    bool blocked = false;
    while (!pred() && !s.finished && !s.closed) {
        if (!blocked) {
            blocked = true;
            if (s.blockedReaders++ == 0)
                s.blockedSince = TClock::now();
        }
        s.cv.wait_for(lock, kReaderWait);
    }
    if (blocked && --s.blockedReaders == 0)
        s.blockedSince = TTime{};
}

std::int64_t ParseRangeStart(const char* header) {
    if (!header)
        return 0;
    long long start = 0;
    if (std::sscanf(header, " bytes=%lld-", &start) == 1 && start >= 0)
        return start;
    return 0;
}

// Serves a media resource (segment, init section, key) from what the fetcher brings.
MHD_Result ServeMedia(const std::shared_ptr<TSessionCore>& core, MHD_Connection* connection, int id,
                      std::int64_t start) {
    TSessionCore& s = *core;
    std::unique_lock lock(s.mutex);
    TResource& r = s.resources[std::size_t(id)];
    if (r.kind == TResource::TKind::Segment) {
        if (s.finished) {
            // Being stopped: a segment not yet begun will not be.
            return Respond(connection, MHD_HTTP_NOT_FOUND, "stopped");
        }
        TPlaylistState& p = s.playlists[r.playlist];
        if (!p.consumed) {
            p.consumed = true;
            if (s.windowStart == TTime{})
                s.windowStart = TClock::now();
        }
        p.readSequence = std::max(p.readSequence, r.sequence);
    }
    if (r.released) {
        // Delivered, let go and asked for again (a converter that reconnected): fetch anew.
        // What the first delivery counted stays counted.
        r.released = false;
        r.have = 0;
        r.expected = r.rangeLength;
        r.state = TResource::TState::Idle;
        r.tries = 0;
        r.firstFailure = TTime{};
    }
    // A resource whose retries ran out stays lost: the converter gets its 404 at once.
    ++r.readers;
    r.wanted = true;
    s.wake();
    // The answer's head waits for the first bytes, so that a segment that can't be had is a
    // clean 404 rather than a body cut short.
    WaitFor(s, lock, [&] {
        return r.have > start || r.state == TResource::TState::Done ||
               r.state == TResource::TState::Failed;
    });
    if (r.state == TResource::TState::Failed || s.closed || (s.finished && r.have <= start)) {
        --r.readers;
        if (r.state == TResource::TState::Failed)
            CountSegment(s, r, false);
        if (r.kind == TResource::TKind::Key && r.failStatus >= 400)
            return Respond(connection, unsigned(r.failStatus), "");
        return Respond(connection, MHD_HTTP_NOT_FOUND, "");
    }
    const std::int64_t size = r.expected >= 0 ? std::max<std::int64_t>(0, r.expected - start) : -1;
    auto reader = std::make_unique<TReader>();
    reader->core = core;
    reader->id = id;
    reader->start = start;
    lock.unlock();
    MHD_Response* response =
        MHD_create_response_from_callback(size >= 0 ? uint64_t(size) : MHD_SIZE_UNKNOWN, 64 * 1024,
                                          &ReadSegment, reader.get(), &FreeReader);
    if (!response) {
        lock.lock();
        --r.readers;
        return MHD_NO;
    }
    reader.release(); // FreeReader owns it now
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    if (start > 0) {
        const std::string range = "bytes " + std::to_string(start) + "-" +
                                  (size > 0 ? std::to_string(start + size - 1) : "") + "/" +
                                  (size >= 0 ? std::to_string(start + size) : "*");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
    }
    const MHD_Result result = MHD_queue_response(
        connection, start > 0 ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// Serves a playlist: fetched afresh, every address in it made one of ours.
MHD_Result ServePlaylist(const std::shared_ptr<TSessionCore>& core, MHD_Connection* connection,
                         int id) {
    TSessionCore& s = *core;
    std::unique_lock lock(s.mutex);
    constexpr const char* kType = "application/vnd.apple.mpegurl";
    auto closedText = [&]() -> std::string {
        const auto it = s.playlists.find(id);
        if (it == s.playlists.end() || it->second.lastText.empty())
            return {};
        const TResource& r = s.resources[std::size_t(id)];
        const std::string base = r.effectiveUrl.empty() ? r.url : r.effectiveUrl;
        const TPlaylist parsed = ParsePlaylist(it->second.lastText, base);
        TRewriteOptions options;
        options.addEndList = true;
        return RewritePlaylist(
            it->second.lastText, parsed,
            [&](int i) {
                const TPlaylistUri& u = parsed.uris[std::size_t(i)];
                const auto found = s.ids.find(std::make_tuple(
                    u.absolute, u.rangeLength >= 0 ? u.rangeOffset : 0, u.rangeLength));
                return found == s.ids.end() ? s.prefix + "gone" : s.Address(found->second);
            },
            options);
    };
    if (s.finished) {
        const std::string text = closedText();
        if (text.empty())
            return Respond(connection, MHD_HTTP_NOT_FOUND, "stopped");
        return Respond(connection, MHD_HTTP_OK, text, kType);
    }
    TResource& r = s.resources[std::size_t(id)];
    // Another connection may be reading this playlist already: wait for that read to end.
    WaitFor(s, lock, [&] { return r.state != TResource::TState::Active && !r.wanted; });
    s.ResetForFetch(r);
    ++r.readers;
    s.wake();
    WaitFor(s, lock, [&] {
        return r.state == TResource::TState::Done || r.state == TResource::TState::Failed;
    });
    --r.readers;
    if (s.finished || s.closed) {
        const std::string text = closedText();
        if (text.empty())
            return Respond(connection, MHD_HTTP_NOT_FOUND, "stopped");
        return Respond(connection, MHD_HTTP_OK, text, kType);
    }
    if (r.state == TResource::TState::Failed) {
        // The converter says what the server said; when no server answered, a gateway error.
        const unsigned status = r.failStatus >= 400 && r.failStatus <= 599 ? unsigned(r.failStatus)
                                                                           : MHD_HTTP_BAD_GATEWAY;
        return Respond(connection, status, "");
    }
    const std::string text = std::move(r.data);
    s.buffered -= std::int64_t(r.have);
    r.data.clear();
    r.have = 0;
    const std::string base = r.effectiveUrl.empty() ? r.url : r.effectiveUrl;
    const TPlaylist parsed = ParsePlaylist(text, base);
    if (!parsed.valid) {
        // Not a playlist: the converter may know what it is, or say that it can't read it.
        return Respond(connection, MHD_HTTP_OK, text, "application/octet-stream");
    }
    using TKind = TResource::TKind;
    std::vector<int> uriIds(parsed.uris.size(), -1);
    TRewriteOptions options;
    if (parsed.master) {
        int keep = -1;
        if (s.options.variant >= 0) {
            int n = 0;
            for (std::size_t i = 0; i < parsed.uris.size() && keep < 0; ++i)
                if (parsed.uris[i].kind == TUriKind::Variant && n++ == s.options.variant)
                    keep = int(i);
        }
        if (keep < 0)
            keep = BestVariant(parsed);
        options.keepVariant = keep;
        for (std::size_t i = 0; i < parsed.uris.size(); ++i) {
            const TPlaylistUri& u = parsed.uris[i];
            const bool key = u.kind == TUriKind::SessionKey || u.kind == TUriKind::Key;
            uriIds[i] = s.AddResource(key ? TKind::Key : TKind::Playlist, u.absolute, 0, -1,
                                      key ? "key" : "m3u8");
            if (int(i) == keep)
                s.resources[std::size_t(uriIds[i])].saved = true;
        }
    } else {
        TPlaylistState& p = s.playlists[id];
        p.live = !parsed.endList;
        s.stats.targetDuration = std::max(s.stats.targetDuration, parsed.targetDuration);
        bool hasMap = false;
        for (const TPlaylistUri& u : parsed.uris)
            hasMap = hasMap || u.kind == TUriKind::Map;
        // How the segments are served: what their first bytes are, read from the segment the
        // converter will ask for first (so it is fetched once, not twice).
        if (p.ext.empty() && !parsed.segments.empty()) {
            const std::size_t n = parsed.segments.size();
            const std::size_t first = parsed.endList || n <= 3 ? 0 : n - 3;
            const TPlaylistUri& u = parsed.uris[std::size_t(parsed.segments[first])];
            const std::int64_t offset = u.rangeLength >= 0 ? u.rangeOffset : 0;
            const int probe = s.AddResource(TKind::Segment, u.absolute, offset, u.rangeLength, "");
            TResource& pr = s.resources[std::size_t(probe)];
            pr.playlist = id;
            pr.sequence = u.sequence;
            pr.duration = u.duration;
            if ((id == 0 || s.resources[std::size_t(id)].saved) && !p.consumed) {
                // The converter will read this playlist from that segment on: the segments
                // after it are fetched while their kind is found out.
                p.consumed = true;
                p.readSequence = u.sequence;
                p.segments.clear();
                for (const int index : parsed.segments) {
                    const TPlaylistUri& su = parsed.uris[std::size_t(index)];
                    const int sid =
                        s.AddResource(TKind::Segment, su.absolute,
                                      su.rangeLength >= 0 ? su.rangeOffset : 0, su.rangeLength, "");
                    TResource& sr = s.resources[std::size_t(sid)];
                    sr.playlist = id;
                    sr.sequence = su.sequence;
                    sr.duration = su.duration;
                    p.segments.push_back(sid);
                }
                if (s.windowStart == TTime{})
                    s.windowStart = TClock::now();
            }
            ++pr.readers;
            pr.wanted =
                pr.state != TResource::TState::Active && pr.state != TResource::TState::Done;
            s.wake();
            WaitFor(s, lock, [&] {
                return pr.have >= kSniffBytes || pr.state == TResource::TState::Done ||
                       pr.state == TResource::TState::Failed;
            });
            --pr.readers;
            std::string ext(SniffExtension(std::string_view(pr.data).substr(
                0, std::size_t(std::min<std::int64_t>(pr.have, 4096)))));
            if (ext.empty() || ext == "m3u8" || ext == "mp4")
                ext = ext == "mp4" ? "m4s" : FallbackExtension(u.uri, hasMap);
            p.ext = ext;
            pr.ext = ext;
        }
        std::vector<int> segments;
        double seconds = 0.0;
        std::int64_t sequenceEnd = parsed.mediaSequence;
        for (std::size_t i = 0; i < parsed.uris.size(); ++i) {
            const TPlaylistUri& u = parsed.uris[i];
            const std::int64_t offset = u.rangeLength >= 0 ? u.rangeOffset : 0;
            switch (u.kind) {
            case TUriKind::Segment: {
                const int sid =
                    s.AddResource(TKind::Segment, u.absolute, offset, u.rangeLength, p.ext);
                TResource& sr = s.resources[std::size_t(sid)];
                sr.playlist = id;
                sr.sequence = u.sequence;
                sr.duration = u.duration;
                uriIds[i] = sid;
                segments.push_back(sid);
                seconds += u.duration;
                if (u.sequence >= 0 && u.sequence < std::numeric_limits<std::int64_t>::max())
                    sequenceEnd = std::max(sequenceEnd, u.sequence + 1);
                break;
            }
            case TUriKind::Map:
                uriIds[i] = s.AddResource(TKind::Map, u.absolute, offset, u.rangeLength, "mp4");
                break;
            case TUriKind::Key:
            case TUriKind::SessionKey:
                uriIds[i] = s.AddResource(TKind::Key, u.absolute, 0, -1, "key");
                break;
            default:
                uriIds[i] = s.AddResource(TKind::Playlist, u.absolute, 0, -1, "m3u8");
                break;
            }
        }
        const TTime now = TClock::now();
        if (sequenceEnd > p.lastSequenceEnd || p.lastAdvance == TTime{}) {
            p.lastSequenceEnd = sequenceEnd;
            p.lastAdvance = now;
        }
        p.segments = std::move(segments);
        p.secondsTotal = seconds;
        p.lastText = text;
    }
    const std::string rewritten = RewritePlaylist(
        text, parsed, [&](int i) { return s.Address(uriIds[std::size_t(i)]); }, options);
    s.wake();
    return Respond(connection, MHD_HTTP_OK, rewritten, kType);
}

} // namespace

MHD_Result TRelay::TImpl::Access(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* uploadData,
                                 size_t* uploadSize, void** context) {
    (void)version;
    (void)uploadData;
    auto& self = *static_cast<TImpl*>(cls);
    static int marker;
    if (*context == nullptr) {
        *context = &marker;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0; // no request of ours has a body: drop it
        return MHD_YES;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "");
    // /<token>/<id>.<ext>, nothing else.
    const std::string_view path(url);
    const std::size_t slash = path.find('/', 1);
    const std::size_t dot = path.rfind('.');
    if (path.size() < 2 || path[0] != '/' || slash == std::string_view::npos ||
        dot == std::string_view::npos || dot < slash + 2)
        return Respond(connection, MHD_HTTP_NOT_FOUND, "");
    const std::string token(path.substr(1, slash - 1));
    const std::string_view digits = path.substr(slash + 1, dot - slash - 1);
    const std::string_view ext = path.substr(dot + 1);
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Respond(connection, MHD_HTTP_NOT_FOUND, "");
    const std::shared_ptr<TSessionCore> core = self.Find(token);
    if (!core)
        return Respond(connection, MHD_HTTP_NOT_FOUND, "");
    const int id = std::stoi(std::string(digits));
    bool playlist = false;
    {
        std::lock_guard lock(core->mutex);
        if (core->closed || id < 0 || std::size_t(id) >= core->resources.size() ||
            core->resources[std::size_t(id)].ext != ext)
            return Respond(connection, MHD_HTTP_NOT_FOUND, "");
        playlist = core->resources[std::size_t(id)].kind == TResource::TKind::Playlist;
    }
    if (playlist)
        return ServePlaylist(core, connection, id);
    return ServeMedia(core, connection, id,
                      ParseRangeStart(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                  MHD_HTTP_HEADER_RANGE)));
}

// ---------------------------------------------------------------------------------------------

std::string DefaultUserAgent() {
    // Shaped like a browser's, since some servers turn away what does not look like one.
    return "Mozilla/5.0 (X11; Linux x86_64) Velmora/1.3";
}

TRelay::TRelay() : FImpl(std::make_unique<TImpl>()) {}

std::shared_ptr<TRelay> TRelay::Start() {
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::shared_ptr<TRelay> relay(new TRelay());
    TImpl& impl = *relay->FImpl;
    impl.multi = curl_multi_init();
    if (!impl.multi)
        throw std::runtime_error("relay: could not start the fetcher");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    impl.daemon.reset(MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL, 0, nullptr,
        nullptr, &TImpl::Access, &impl, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END));
    if (!impl.daemon)
        throw std::runtime_error("relay: could not listen on 127.0.0.1");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    impl.port = info ? info->port : 0;
    impl.fetcher = std::thread([&impl] { impl.FetchLoop(); });
    return relay;
}

TRelay::~TRelay() {
    {
        std::lock_guard lock(FImpl->sessionsMutex);
        for (auto& [token, core] : FImpl->sessions) {
            std::lock_guard coreLock(core->mutex);
            core->closed = true;
            core->cv.notify_all();
        }
        FImpl->sessions.clear();
    }
    // The converter's connections end once their readers see the sessions closed.
    FImpl->daemon.reset();
    FImpl->stopping = true;
    FImpl->Wake();
    if (FImpl->fetcher.joinable())
        FImpl->fetcher.join();
    if (FImpl->multi)
        curl_multi_cleanup(FImpl->multi);
}

std::uint16_t TRelay::Port() const {
    return FImpl->port;
}

std::unique_ptr<TSession> TRelay::Open(TSessionOptions options) {
    auto core = std::make_shared<TSessionCore>();
    core->token = RandomToken();
    core->prefix = "http://127.0.0.1:" + std::to_string(FImpl->port) + "/" + core->token + "/";
    core->local = !IsHttpAddress(options.source);
    core->options = std::move(options);
    core->options.connections = std::clamp(core->options.connections, 1, 32);
    core->limit = std::min(core->options.connections, 4);
    core->lastUpstream = TClock::now();
    core->requestHeaders = RequestHeaders(core->options.headers, core->options.userAgent);
    core->cookies = CookieShare();
    TImpl* impl = FImpl.get();
    core->wake = [impl] { impl->Wake(); };
    const std::string root = core->local ? FileAddress(core->options.source) : core->options.source;
    core->AddResource(TResource::TKind::Playlist, root, 0, -1, "m3u8");
    {
        std::lock_guard lock(FImpl->sessionsMutex);
        FImpl->sessions.emplace(core->token, core);
    }
    const std::string address = core->Address(0);
    return std::unique_ptr<TSession>(new TSession(shared_from_this(), core, address));
}

void TRelay::Forget(const std::shared_ptr<TSessionCore>& core) {
    {
        std::lock_guard lock(FImpl->sessionsMutex);
        FImpl->sessions.erase(core->token);
    }
    {
        std::lock_guard lock(core->mutex);
        core->closed = true;
        core->cv.notify_all();
    }
    FImpl->Wake();
}

TSession::TSession(std::shared_ptr<TRelay> relay, std::shared_ptr<TSessionCore> core,
                   std::string address)
    : FRelay(std::move(relay)), FCore(std::move(core)), FAddress(std::move(address)) {}

TSession::~TSession() {
    Close();
}

void TSession::Close() {
    if (FCore && FRelay)
        FRelay->Forget(FCore);
}

void TSession::Finish() {
    std::lock_guard lock(FCore->mutex);
    FCore->finished = true;
    FCore->cv.notify_all();
}

TSessionStats TSession::Stats() const {
    std::lock_guard lock(FCore->mutex);
    const TSessionCore& s = *FCore;
    TSessionStats stats = s.stats;
    stats.segmentsTotal = 0;
    stats.secondsTotal = 0.0;
    const TTime now = TClock::now();
    const auto limit = std::chrono::seconds(s.options.stallSeconds);
    for (const auto& [id, p] : s.playlists) {
        if (!p.consumed)
            continue;
        stats.live = stats.live || p.live;
        stats.segmentsTotal += std::int64_t(p.segments.size());
        stats.secondsTotal += p.secondsTotal;
        // Not judged before its segments have first been read: the converter may already
        // wait for the first one while its kind is found out.
        if (p.live && s.options.stallSeconds > 0 && p.lastAdvance != TTime{}) {
            // A live playlist moves on once a target duration; one that has not for much
            // longer than that, and longer than the limit, has stopped.
            const auto patience = std::max<TClock::duration>(
                limit, std::chrono::duration_cast<TClock::duration>(
                           std::chrono::duration<double>(2.0 * s.stats.targetDuration)));
            if (now - p.lastAdvance >= patience)
                stats.stalled = true;
        }
    }
    if (s.options.stallSeconds > 0 && s.blockedReaders > 0 && !s.finished) {
        const TTime since = std::max(s.blockedSince, s.lastUpstream);
        if (now - since >= limit)
            stats.stalled = true;
    }
    return stats;
}

std::string TSession::Unrelay(std::string_view text) const {
    const std::string& prefix = FCore->prefix;
    std::string out;
    std::size_t at = 0;
    std::lock_guard lock(FCore->mutex);
    for (;;) {
        const std::size_t found = text.find(prefix, at);
        if (found == std::string_view::npos)
            break;
        std::size_t p = found + prefix.size();
        std::size_t id = 0;
        std::size_t digits = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 9) {
            id = id * 10 + std::size_t(text[p] - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || id >= FCore->resources.size()) {
            out.append(text.substr(at, p - at));
            at = p;
            continue;
        }
        const TResource& r = FCore->resources[id];
        const std::string tail = "." + r.ext;
        if (text.substr(p, tail.size()) == tail)
            p += tail.size();
        out.append(text.substr(at, found - at));
        out.append(r.url);
        at = p;
    }
    out.append(text.substr(at));
    return out;
}

} // namespace relay

#pragma once

#include "relay/relay.h"

#include <atomic>
#include <cstdint>
#include <string>

// One small text (a playlist) fetched at once, outside any session: for a look at a stream
// before it is downloaded, the master playlist's variants for instance.
//
// Threads: FetchText blocks its caller for as long as the transfer takes (up to timeoutMs), so a
// window calls it from a thread of its own; any number may run at once.
namespace relay {

struct TFetchOptions {
    // Sent with the request and with every redirect, as in a session; a User-Agent here wins
    // over userAgent.
    THeaders headers;
    // Empty: the relay's own.
    std::string userAgent;
    // The whole fetch, redirects included.
    int timeoutMs = 15000;
    // A longer answer is refused: no playlist worth reading is this large.
    std::int64_t maxBytes = std::int64_t(4) << 20;
    int maxRedirects = 10;
    // Set from another thread, it ends the fetch within about a second, as failed.
    const std::atomic<bool>* cancel = nullptr;
};

struct TFetchResult {
    bool ok = false;
    std::string text;
    // Where the text came from after redirects: the base for the addresses in it.
    std::string finalAddress;
    // When !ok: why, in a few words ("Server returned 403 Forbidden", "Connection refused").
    std::string error;
};

// address is an http:// or https:// URL (redirects may lead to those only, certificates are
// checked), or the path of a local file, read as it is.
TFetchResult FetchText(const std::string& address, const TFetchOptions& options = {});

} // namespace relay

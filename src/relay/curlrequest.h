#pragma once

#include "relay/relay.h"

#include <curl/curl.h>

#include <memory>
#include <string>

// What the relay's transfers and the one-off fetch share about a curl request. Private to the
// relay's library: its headers name curl, which the library's users do not link.
namespace relay {

struct TEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;

struct TSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using THeaderList = std::unique_ptr<curl_slist, TSlistDeleter>;

struct TShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using TShareHandle = std::unique_ptr<CURLSH, TShareDeleter>;

// The entry's headers as curl sends them, with a User-Agent unless the entry names its own
// (userAgent, else the relay's). A header whose name or value could break the request apart
// (a line break, a colon in the name, an empty name) is left out. The entry's cookies go apart
// from the list: with the cookie engine on, curl would send a Cookie line of the list and one
// of its own, and servers take one of the two.
struct TRequestHeaders {
    THeaderList list;
    std::string cookies; // every Cookie header's value, joined by "; "; empty when none
};
TRequestHeaders RequestHeaders(const THeaders& headers, const std::string& userAgent);

// Sets headers on easy (which keeps a pointer to headers.list: it must outlive the transfer)
// and switches curl's cookie engine on, so that a cookie a server sets (with a playlist, or on
// the way through a redirect) is sent back as a browser would, in one Cookie line with the
// entry's own. With share, cookies last from one request of the entry to the next.
void ApplyRequestHeaders(CURL* easy, const TRequestHeaders& headers, CURLSH* share);

// A share for one entry's cookies, used by one thread at a time; nullptr when curl has no
// memory for it (the requests then keep each their own cookies).
TShareHandle CookieShare();

} // namespace relay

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

// The entry's headers as curl sends them, with a User-Agent unless the entry names its own
// (userAgent, else the relay's). A header whose name or value could break the request apart
// (a line break, a colon in the name, an empty name) is left out.
THeaderList RequestHeaderList(const THeaders& headers, const std::string& userAgent);

} // namespace relay

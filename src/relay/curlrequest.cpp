#include "relay/curlrequest.h"

#include <algorithm>
#include <cctype>

namespace relay {

TRequestHeaders RequestHeaders(const THeaders& headers, const std::string& userAgent) {
    TRequestHeaders result;
    curl_slist* list = nullptr;
    // Appended one by one, so that a failed append cannot leak what came before it.
    auto append = [&list](const std::string& line) {
        if (curl_slist* longer = curl_slist_append(list, line.c_str()))
            list = longer;
    };
    bool hasAgent = false;
    for (const auto& [name, value] : headers) {
        // A line break in a header would smuggle a header of its own in.
        if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        hasAgent = hasAgent || lower == "user-agent";
        if (lower == "cookie") {
            if (!value.empty())
                result.cookies += (result.cookies.empty() ? "" : "; ") + value;
            continue;
        }
        // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasAgent) {
        const std::string agent =
            "User-Agent: " + (userAgent.empty() ? DefaultUserAgent() : userAgent);
        if (agent.find_first_of("\r\n") == std::string::npos)
            append(agent);
    }
    result.list.reset(list);
    return result;
}

void ApplyRequestHeaders(CURL* easy, const TRequestHeaders& headers, CURLSH* share) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list.get());
    if (share)
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    // An empty name switches the engine on without reading a file.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    if (!headers.cookies.empty())
        curl_easy_setopt(easy, CURLOPT_COOKIE, headers.cookies.c_str());
}

TShareHandle CookieShare() {
    TShareHandle share(curl_share_init());
    if (share &&
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
        share.reset();
    return share;
}

} // namespace relay

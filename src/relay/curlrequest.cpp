#include "relay/curlrequest.h"

#include <algorithm>
#include <cctype>

namespace relay {

THeaderList RequestHeaderList(const THeaders& headers, const std::string& userAgent) {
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
        // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasAgent) {
        const std::string agent =
            "User-Agent: " + (userAgent.empty() ? DefaultUserAgent() : userAgent);
        if (agent.find_first_of("\r\n") == std::string::npos)
            append(agent);
    }
    return THeaderList(list);
}

} // namespace relay

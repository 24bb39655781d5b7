/*
 * Fetches one text from a local file or over HTTP(S) with curl, refusing answers past a size limit
 * and turning every failure into a short error text. FetchText chooses the route by the address's
 * scheme. For HTTP it drives one easy handle whose write, header and progress callbacks share one
 * TTransfer: the body is collected and cut off at maxBytes, the last status line's reason phrase
 * is kept, and the cancel flag is polled. Afterwards the outcome is chosen in a fixed order: size,
 * cancel, HTTP status, curl error, unfollowed redirect.
 */
#include "relay/fetch.h"

#include "relay/curlrequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

namespace relay {
namespace {

// Lives on FetchText's stack for the whole transfer; curl hands its address to each callback.
struct TTransfer {
    std::string body;
    // The last status line's reason phrase, for the error text (HTTP/2 sends none).
    std::string reason;
    std::int64_t maxBytes = 0;
    bool tooLarge = false;
    const std::atomic<bool>* cancel = nullptr;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t n = size * count;
    // Example: with 10 bytes left under the limit, a 16-byte chunk stops the transfer; curl then
    // reports a write error, and tooLarge lets the result name the real cause.
    if (std::int64_t(t.body.size() + n) > t.maxBytes) {
        t.tooLarge = true;
        return 0; // ends the transfer
    }
    t.body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // Every status line of the chain (each redirect included) resets reason, so the last
    // response's phrase wins; "HTTP/2 404" has no second blank, so reason stays empty.
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 403 Forbidden": what follows the code.
        const size_t code = line.find(' ');
        const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        t.reason.clear();
        if (reason != std::string_view::npos) {
            std::string_view rest = line.substr(reason + 1);
            while (!rest.empty() &&
                   (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
                rest.remove_suffix(1);
            t.reason = std::string(rest);
        }
    }
    return n;
}

// A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<const TTransfer*>(user);
    return t.cancel && t.cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

bool IsHttp(const std::string& address) {
    std::string head = address.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return head.starts_with("http://") || head.starts_with("https://");
}

// Decimal megabytes, truncated: 4194304 gives "4 MB", 999999 gives "999999 bytes".
std::string SizeText(std::int64_t bytes) {
    return bytes >= 1000000 ? std::to_string(bytes / 1000000) + " MB"
                            : std::to_string(bytes) + " bytes";
}

TFetchResult ReadLocal(const std::string& path, const TFetchOptions& options) {
    TFetchResult result;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    result.finalAddress = error ? path : absolute.string();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        result.error = std::strerror(errno);
        return result;
    }
    std::string text;
    char buffer[64 * 1024];
    // The last short read fails, yet gcount still holds its bytes, so the tail is appended; the
    // loop stops once a read gets nothing. The size check stops an oversized file after at most
    // one block past the limit.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, size_t(file.gcount()));
        if (std::int64_t(text.size()) > options.maxBytes) {
            result.error = "larger than " + SizeText(options.maxBytes);
            return result;
        }
    }
    // bad() rather than fail(): the final short read sets failbit, which is the normal end.
    if (file.bad()) {
        result.error = "the file could not be read";
        return result;
    }
    result.ok = true;
    result.text = std::move(text);
    return result;
}

} // namespace

TFetchResult FetchText(const std::string& address, const TFetchOptions& options) {
    if (!IsHttp(address))
        return ReadLocal(address, options);

    static std::once_flag curlInit;
    // call_once makes the first HTTP caller run curl's global setup while any concurrent caller
    // waits for it.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    TFetchResult result;
    result.finalAddress = address;
    TEasyHandle easy(curl_easy_init());
    if (!easy) {
        result.error = "the fetcher could not be started";
        return result;
    }
    TTransfer t;
    t.maxBytes = options.maxBytes;
    t.cancel = options.cancel;
    // Zeroed so that an empty buffer means curl left no detail, and curl_easy_strerror is used
    // instead.
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(options.maxRedirects));
    // The entry's headers go wherever its redirects lead, as in its download.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // At least 1 ms, since 0 would mean no timeout at all for curl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max(options.timeoutMs, 1)));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(options.timeoutMs, 1)));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (options.maxBytes > 0)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // Kept until return, as easy points into its list during curl_easy_perform; without a share,
    // cookies last only through this fetch's redirects.
    const TRequestHeaders headers = RequestHeaders(options.headers, options.userAgent);
    ApplyRequestHeaders(e, headers, nullptr);

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
        result.finalAddress = effective;

    // Size comes first because curl reports it as a write error; a status of 400 or more outranks
    // curl's own error text.
    if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = "larger than " + SizeText(options.maxBytes);
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        result.error = "cancelled";
    } else if (status >= 400) {
        result.error = "Server returned " + std::to_string(status) +
                       (t.reason.empty() ? std::string() : " " + t.reason);
    } else if (code != CURLE_OK) {
        result.error = errorText[0] ? std::string(errorText) : curl_easy_strerror(code);
    } else if (status >= 300) {
        result.error = "Server returned " + std::to_string(status) + " without a new address";
    } else {
        result.ok = true;
        result.text = std::move(t.body);
    }
    return result;
}

} // namespace relay

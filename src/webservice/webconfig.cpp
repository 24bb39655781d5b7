/*
 * Builds the addresses of the maker's web site from one host string, kept in a function-local
 * static that a test may replace. Every page link is plain http on that host; script addresses
 * take their scheme from the caller. IsOnMakersHost parses both the candidate and the configured
 * host with QUrl and compares only the host names, so ports, paths and a final dot do not matter.
 */
#include "webservice/webconfig.h"

#include <QUrl>

namespace webconfig {
namespace {

// Set from the build-time macro on first use. SetHostForTests writes through the returned
// reference, so every later call sees the new host.
QString& HostValue() {
    static QString host = QStringLiteral(VELMORA_WEB_HOST);
    return host;
}

QString Page(const QString& path) {
    return QStringLiteral("http://") + HostValue() + path;
}

} // namespace

QString Host() {
    return HostValue();
}

void SetHostForTests(const QString& host) {
    HostValue() = host;
}

QString ScriptUrl(const QString& scheme, const char* path) {
    return scheme + HostValue() + QLatin1String(path);
}

QString HomePageUrl() {
    return Page(QStringLiteral("/"));
}

bool IsOnMakersHost(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QUrl makers(QStringLiteral("http://") + HostValue(), QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || !makers.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    // QUrl gives host names in lower case; a final dot names the same host.
    const auto bare = [](QString host) {
        if (host.endsWith(QLatin1Char('.')))
            host.chop(1);
        return host;
    };
    const QString host = bare(parsed.host());
    // The emptiness check stops an address with no host from matching a configured host that also
    // parses to nothing.
    return !host.isEmpty() && host == bare(makers.host());
}

QString HelpPageUrl(const QString& productName) {
    // Only A to Z are lower-cased, as the site's slugs are plain ASCII.
    QString slug = productName;
    for (QChar& c : slug) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    }
    slug.replace(QLatin1Char(' '), QLatin1Char('-'));
    return Page(QStringLiteral("/help/") + slug + QLatin1Char('/'));
}

QString CreditsPageUrl() {
    return Page(QStringLiteral("/blog/credits/"));
}

QString UninstallPageUrl() {
    return Page(QStringLiteral("/blog/how-to-uninstall-quentar-software/"));
}

} // namespace webconfig

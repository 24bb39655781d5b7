/*
 * Turns an HlsFixture into a scripted HTTP origin. The constructor parses the fixture's playlist
 * once into a header and a list of (#EXTINF, segment name) pairs, then installs Answer as the
 * handler of the owned HttpServer. Answer runs on the server's thread under FLock and does one of
 * three things: it rebuilds /index.m3u8 through MediaPlaylist, returns a fixed master playlist, or
 * reads a segment file, applying whichever failure the setters chose. The setters and
 * SegmentRequests take the same lock, so a test may change behaviour between requests.
 */
#include "support/hlsserver.h"

#include <QFile>

namespace testsupport {

HlsServer::HlsServer(const HlsFixture& stream) : FFolder(stream.Folder()) {
    QFile playlist(stream.Playlist());
    if (playlist.open(QIODevice::ReadOnly)) {
        // Header lines are collected only until the first #EXTINF. After that, tag lines are
        // dropped, so MediaPlaylist writes every tag around the segments itself.
        bool inSegments = false;
        QByteArray info;
        for (const QByteArray& raw : playlist.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.startsWith("#EXTINF")) {
                inSegments = true;
                info = line;
            } else if (!line.isEmpty() && !line.startsWith('#')) {
                // Any non-tag line is a segment URI, paired with the most recent #EXTINF. A URI
                // before any #EXTINF gets an empty info.
                FSegments.push_back({info, line});
            } else if (!inSegments && !line.isEmpty() && !line.startsWith("#EXT-X-PLAYLIST-TYPE") &&
                       !line.startsWith("#EXT-X-MEDIA-SEQUENCE")) {
                // PLAYLIST-TYPE and MEDIA-SEQUENCE are left out because MediaPlaylist writes its
                // own sequence number, and a live window must not carry the fixture's playlist
                // type.
                FHeader += line + '\n';
            }
        }
    }
    // The captured this stays valid because ~HttpServer joins the server thread before the other
    // members are destroyed.
    FServer.SetHandler([this](const HttpServer::Request& request) { return Answer(request); });
}

QString HlsServer::Url(const QString& path) const {
    return FServer.Url(QStringLiteral("http://"), path);
}

void HlsServer::SetMissingSegment(int index) {
    std::lock_guard locker(FLock);
    FMissing = index;
}

void HlsServer::SetStallAfterSegment(int index) {
    std::lock_guard locker(FLock);
    FStallAfter = index;
}

void HlsServer::SetSegmentDelay(int ms) {
    std::lock_guard locker(FLock);
    FDelayMs = ms;
}

void HlsServer::SetPlaylistStatus(int status) {
    std::lock_guard locker(FLock);
    FPlaylistStatus = status;
}

void HlsServer::SetMissingKey(bool on) {
    std::lock_guard locker(FLock);
    FMissingKey = on;
}

void HlsServer::SetLive(int window, int segmentMs) {
    std::lock_guard locker(FLock);
    FLiveWindow = window;
    FLiveSegmentMs = segmentMs;
    FLiveClock.start();
}

int HlsServer::SegmentRequests() const {
    std::lock_guard locker(FLock);
    return FSegmentRequests;
}

// Callers must hold FLock, as Answer does. Example: window 3, segmentMs 1000, 10 segments, 4.5 s
// elapsed: moved = 4, last = min(9, 2 + 4) = 6, first = 4, so segments 4..6 with MEDIA-SEQUENCE:4.
// After 9 s, last is capped at 9 and first is 7.
QByteArray HlsServer::MediaPlaylist() {
    QByteArray out = FHeader;
    qsizetype first = 0, last = qsizetype(FSegments.size()) - 1;
    if (FLiveWindow > 0) {
        const qint64 moved = FLiveClock.elapsed() / FLiveSegmentMs;
        last = std::min<qint64>(last, FLiveWindow - 1 + moved);
        first = std::max<qsizetype>(0, last - FLiveWindow + 1);
    }
    // The sequence number equals the first index listed, which lets a client tell how many
    // segments slid out of the window.
    out += "#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + '\n';
    if (FMissingKey)
        out += "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
    for (qsizetype i = first; i <= last; ++i)
        out += FSegments[size_t(i)].info + '\n' + FSegments[size_t(i)].name + '\n';
    if (FLiveWindow <= 0)
        out += "#EXT-X-ENDLIST\n";
    return out;
}

HttpServer::Reply HlsServer::Answer(const HttpServer::Request& request) {
    std::lock_guard locker(FLock);
    HttpServer::Reply reply;
    const QByteArray path = request.path;
    if (path == "/index.m3u8") {
        reply.status = FPlaylistStatus;
        reply.contentType = "application/vnd.apple.mpegurl";
        reply.body = FPlaylistStatus == 200 ? MediaPlaylist() : QByteArray("refused");
        return reply;
    }
    if (path == "/master.m3u8") {
        reply.contentType = "application/vnd.apple.mpegurl";
        reply.body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=160x120\n"
                     "index.m3u8\n";
        return reply;
    }
    // Segments are matched by exact path. Each match is counted before any failure applies, so
    // missing and stalled segments still count as requests.
    for (size_t i = 0; i < FSegments.size(); ++i) {
        if (path != '/' + FSegments[i].name)
            continue;
        ++FSegmentRequests;
        // break falls through to the 404 below.
        if (int(i) == FMissing)
            break;
        // Stalling is checked before the file is read. silent makes HttpServer send nothing and
        // leave the connection open.
        if (FStallAfter >= 0 && int(i) > FStallAfter) {
            reply.silent = true;
            return reply;
        }
        QFile file(FFolder + QLatin1Char('/') + QString::fromUtf8(FSegments[i].name));
        // A segment named in the playlist but absent from the folder also ends as 404.
        if (!file.open(QIODevice::ReadOnly))
            break;
        reply.contentType = "video/mp2t";
        reply.body = file.readAll();
        reply.delayMs = FDelayMs;
        return reply;
    }
    reply.status = 404;
    reply.contentType = "text/plain";
    reply.body = "not found";
    return reply;
}

} // namespace testsupport

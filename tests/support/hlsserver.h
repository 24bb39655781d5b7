#pragma once

#include "support/hlsfixture.h"
#include "support/httpserver.h"

#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

// Serves an HlsFixture over the local HTTP server the way real servers misbehave: a segment
// that is gone (404), a server that stops answering after some segments, a slow server, a
// refused playlist (403), a key that can't be fetched, a master playlist, and a live playlist
// whose window of segments slides with time and never gets an end tag.
//
// Paths: /index.m3u8 (the media playlist, or the live window), /master.m3u8 (one variant,
// index.m3u8), /segNNN.ts, /key.bin (never there). Set the behaviour before the converter
// starts; the server's own thread answers, under a lock.
class HlsServer {
public:
    explicit HlsServer(const HlsFixture& stream);
    HlsServer(const HlsServer&) = delete;
    HlsServer& operator=(const HlsServer&) = delete;

    QString Url(const QString& path = QStringLiteral("/index.m3u8")) const;
    HttpServer& Server() { return FServer; }

    // Segment index (from 0) answers 404 Not Found.
    void SetMissingSegment(int index);
    // Requests for segments after index get no answer at all: the connection stays open and
    // silent, as from a server that hung.
    void SetStallAfterSegment(int index);
    // Every segment's answer is held back this long.
    void SetSegmentDelay(int ms);
    // The media playlist answers 403 Forbidden (or another status).
    void SetPlaylistStatus(int status);
    // The media playlist names an AES-128 key at /key.bin, which answers 404.
    void SetMissingKey(bool on);
    // The media playlist becomes live: a window of window segments, moving on by one segment
    // every segmentMs from now, with no end tag; once it reaches the fixture's last segment it
    // stays there, still without an end tag.
    void SetLive(int window, int segmentMs);

    // How many segment requests have arrived.
    int SegmentRequests() const;

private:
    HttpServer::Reply Answer(const HttpServer::Request& request);
    QByteArray MediaPlaylist();

    struct TSegment {
        QByteArray info; // the #EXTINF line
        QByteArray name;
    };

    QString FFolder;
    std::vector<TSegment> FSegments;
    QByteArray FHeader; // the fixture playlist's lines before its first segment

    mutable std::mutex FLock;
    int FMissing = -1;
    int FStallAfter = -1;
    int FDelayMs = 0;
    int FPlaylistStatus = 200;
    bool FMissingKey = false;
    int FLiveWindow = 0;
    int FLiveSegmentMs = 0;
    QElapsedTimer FLiveClock;
    int FSegmentRequests = 0;

    HttpServer FServer; // last: its thread calls Answer until it is gone
};

} // namespace testsupport

#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <vector>

namespace testsupport {

// The packagings of HLS that HlsStream makes.
enum class StreamKind {
    Ts,         // MPEG-TS segments
    Fmp4,       // fragmented MP4 segments behind an EXT-X-MAP initialisation section
    Aes128,     // MPEG-TS segments encrypted with AES-128, the key at StreamOptions::keyUri
    SingleFile, // MPEG-TS in one file, each segment an EXT-X-BYTERANGE of it
    Master,     // a master playlist of several variants of different sizes and bandwidths
};

struct StreamOptions {
    StreamKind kind = StreamKind::Ts;
    int seconds = 3;
    int segmentSeconds = 1;
    int width = 160; // of the largest variant
    int height = 120;
    int fps = 25;
    // The largest variant's video rate, held constant (the encoder pads with filler). 0 lets
    // the encoder choose: a small stream, for tests.
    int videoKbps = 0;
    bool audio = true;
    // Replaces the segments' own extension (".ts", ".m4s"), dot included; an empty text leaves
    // them without one. Sites name segments ".png", ".jpg" or nothing to pass filters.
    std::optional<QString> segmentExtension = std::nullopt;
    // Aes128: the key's URI as the playlist writes it.
    QString keyUri = QStringLiteral("key.bin");
    // Master: how many video variants, each smaller and thinner than the one before.
    int variants = 3;
    // Master: the audio in a rendition group of its own (EXT-X-MEDIA TYPE=AUDIO) that every
    // variant names, rather than inside each variant.
    bool audioRendition = false;
};

// An HLS stream made at test time with ffmpeg from its lavfi test sources (testsrc video,
// H.264 with a key frame every second; a sine as AAC audio) in a temporary folder that goes away
// with the object. Serve Folder() with HlsLab::Serve. Made anew each time, never cached: a
// benchmark-sized one (1280x720, a few Mbit/s, two minutes) takes ffmpeg tens of seconds.
//
// Layout in Folder(): index.m3u8 with seg000.ts, seg001.ts, ... (init.mp4 and .m4s segments for
// Fmp4; key.bin for Aes128; stream.ts for SingleFile). Master: master.m3u8 naming v0/index.m3u8
// (the largest), v1/..., and audio/index.m3u8 when the audio is a rendition of its own.
class HlsStream {
public:
    struct Variant {
        QString playlist; // relative to Folder()
        int width = 0;
        int height = 0;
        int kbps = 0;     // the rate the variant was made for
        qint64 bytes = 0; // its playlist and segments on disk
        int segmentCount = 0;
    };

    explicit HlsStream(const StreamOptions& options = {});
    HlsStream(const HlsStream&) = delete;
    HlsStream& operator=(const HlsStream&) = delete;

    // False when ffmpeg could not make the stream; Error() then says why.
    bool Ok() const { return FError.isEmpty(); }
    QString Error() const { return FError; }

    const StreamOptions& Options() const { return FOptions; }
    QString Folder() const { return FDir.path(); }
    // The playlist to download, relative to Folder(): "index.m3u8" or "master.m3u8".
    QString PlaylistName() const;
    QString PlaylistFile() const { return FDir.filePath(PlaylistName()); }
    // The video packets a whole download holds (of the largest variant for a master), to be
    // compared with CountVideoPackets on the saved file.
    int ExpectedVideoPackets() const { return FOptions.seconds * FOptions.fps; }
    // The media playlists: the one stream, or the master's variants largest first.
    const std::vector<Variant>& Variants() const { return FVariants; }
    // The master's audio rendition; its playlist is empty when there is none.
    const Variant& Audio() const { return FAudio; }
    // Segments of the (largest) media playlist.
    int SegmentCount() const { return FVariants.empty() ? 0 : FVariants.front().segmentCount; }

private:
    QStringList Arguments();
    Variant Describe(const QString& playlist) const;
    void DropAudioOnlyVariant();

    StreamOptions FOptions;
    QTemporaryDir FDir;
    std::vector<Variant> FVariants;
    Variant FAudio;
    QString FError;
};

} // namespace testsupport

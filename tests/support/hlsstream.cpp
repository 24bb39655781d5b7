/*
 * Builds a synthetic HLS stream on disk with a single ffmpeg run. The constructor checks the
 * options and plans the variant ladder in FVariants. It writes a random AES key when asked, then
 * builds the command line through Arguments, which reads FVariants, so the ladder must exist
 * first. After ffmpeg runs, each produced playlist is measured with Describe; a master with a
 * separate audio rendition first has master.m3u8 rewritten by DropAudioOnlyVariant. Any failure
 * leaves a message in FError and ends construction early.
 */
#include "support/hlsstream.h"

#include "support/hlsfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>

#include <cmath>

namespace testsupport {

namespace {

// Rounds to the nearest even number, at least 2, since yuv420p needs even sizes. 160*0.8 = 128
// stays 128. A value of 75 gives lround(37.5) = 38, so 76.
int Even(double value) {
    return std::max(2, int(std::lround(value / 2.0)) * 2);
}

} // namespace

HlsStream::HlsStream(const StreamOptions& options) : FOptions(options) {
    if (!FDir.isValid()) {
        FError = QStringLiteral("no temporary folder: ") + FDir.errorString();
        return;
    }
    // Only a master has several variants; every other kind is forced to one, whatever was asked.
    if (FOptions.kind != StreamKind::Master)
        FOptions.variants = 1;
    if (FOptions.variants < 1 || FOptions.seconds < 1 || FOptions.segmentSeconds < 1 ||
        FOptions.fps < 1) {
        FError = QStringLiteral("nothing to make");
        return;
    }
    for (int i = 0; i < FOptions.variants; ++i) {
        // Each variant a fifth smaller on each side and a little over half the rate of the one
        // before, as packagers' ladders go.
        Variant variant;
        // With the defaults (160x120, 400 kbps base when videoKbps is 0, three variants): scales
        // 1.0, 0.8 and 0.6 give 160x120, 128x96 and 96x72, with rates 400, 220 and 121 kbps. Scale
        // never drops below 0.2 and rate never below 16.
        const double scale = std::max(0.2, 1.0 - 0.2 * i);
        variant.width = Even(FOptions.width * scale);
        variant.height = Even(FOptions.height * scale);
        variant.kbps =
            std::max(16, int(std::lround((FOptions.videoKbps > 0 ? FOptions.videoKbps : 400) *
                                         std::pow(0.55, i))));
        // The v%1 names match the %v folders because var_stream_map names the variants v0, v1 and
        // so on.
        variant.playlist = FOptions.kind == StreamKind::Master
                               ? QStringLiteral("v%1/index.m3u8").arg(i)
                               : QStringLiteral("index.m3u8");
        FVariants.push_back(variant);
    }

    // The key info file stays outside the served folder: it names the key's path on disk.
    QTemporaryFile keyInfo;
    // keyInfo is declared at constructor scope so it still exists when ffmpeg reads it. Its first
    // line is the URI the playlist writes, and its second is the key's path on disk.
    if (FOptions.kind == StreamKind::Aes128) {
        // 16 bytes is the AES-128 key size.
        QByteArray key(16, '\0');
        QRandomGenerator::system()->generate(key.begin(), key.end());
        QFile keyFile(FDir.filePath(QStringLiteral("key.bin")));
        // keyInfo is opened only after the key is written. Each of the three failures gives the
        // same error.
        if (!keyFile.open(QIODevice::WriteOnly) || keyFile.write(key) != key.size() ||
            !keyInfo.open()) {
            FError = QStringLiteral("could not write the key");
            return;
        }
        keyFile.close();
        keyInfo.write(FOptions.keyUri.toUtf8() + '\n' + keyFile.fileName().toUtf8() + '\n');
        // Flushed so that ffmpeg, a separate process, sees the text while the file is still open
        // here.
        keyInfo.flush();
    }

    QStringList arguments = Arguments();
    if (FOptions.kind == StreamKind::Aes128)
        arguments << QStringLiteral("-hls_key_info_file") << keyInfo.fileName();
    // The output path comes last, after every option. For a master, %v makes one folder per
    // variant.
    arguments << FDir.filePath(FOptions.kind == StreamKind::Master ? QStringLiteral("%v/index.m3u8")
                                                                   : QStringLiteral("index.m3u8"));
    // Two minutes of 720p take ffmpeg tens of seconds on a busy machine; small ones a second.
    RunTool(QStringLiteral("ffmpeg"), arguments, FError, 60000 + FOptions.seconds * 2000);
    if (!FError.isEmpty())
        return;

    // Only a separate audio rendition produces an entry without RESOLUTION; with muxed audio every
    // variant has a resolution.
    if (FOptions.kind == StreamKind::Master && FOptions.audio && FOptions.audioRendition)
        DropAudioOnlyVariant();
    // Describe returns a fresh Variant. Only its measured fields are copied, so the planned width,
    // height and kbps are kept.
    for (Variant& variant : FVariants) {
        const Variant found = Describe(variant.playlist);
        variant.bytes = found.bytes;
        variant.segmentCount = found.segmentCount;
        // A playlist that could not be opened also lands here, since Describe then reports zero
        // segments.
        if (variant.segmentCount < 1) {
            FError = QStringLiteral("ffmpeg made no segments for ") + variant.playlist;
            return;
        }
    }
    // Otherwise FAudio keeps an empty playlist, which is what Audio() callers test for.
    if (FOptions.kind == StreamKind::Master && FOptions.audio && FOptions.audioRendition)
        FAudio = Describe(QStringLiteral("audio/index.m3u8"));
}

QString HlsStream::PlaylistName() const {
    return FOptions.kind == StreamKind::Master ? QStringLiteral("master.m3u8")
                                               : QStringLiteral("index.m3u8");
}

// Builds ffmpeg's arguments in the order ffmpeg needs: each -f before its -i, then duration,
// stream mapping, encoders and HLS muxer options. The caller appends the output path.
QStringList HlsStream::Arguments() {
    const StreamOptions& o = FOptions;
    const QString size = QStringLiteral("%1x%2").arg(o.width).arg(o.height);
    QStringList a{QStringLiteral("-hide_banner"),
                  QStringLiteral("-loglevel"),
                  QStringLiteral("error"),
                  QStringLiteral("-nostdin"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("testsrc=size=%1:rate=%2").arg(size).arg(o.fps)};
    // The sine is input 1, which is why the audio maps below say 1:a.
    if (o.audio)
        a << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
          << QStringLiteral("sine=frequency=440:sample_rate=44100");
    // Placed after the inputs, -t acts on the output and cuts it to the requested seconds.
    a << QStringLiteral("-t") << QString::number(o.seconds);

    const int videos = int(FVariants.size());
    const bool master = o.kind == StreamKind::Master;
    if (master) {
        // For three variants the graph reads
        // [0:v]split=3[s0][s1][s2];[s0]scale=160:120[v0];[s1]scale=128:96[v1];[s2]scale=96:72[v2].
        // Mapping [v0], [v1], [v2] in order makes output video stream i variant i.
        QString graph = QStringLiteral("[0:v]split=%1").arg(videos);
        for (int i = 0; i < videos; ++i)
            graph += QStringLiteral("[s%1]").arg(i);
        for (int i = 0; i < videos; ++i) {
            graph += QStringLiteral(";[s%1]scale=%2:%3[v%1]")
                         .arg(i)
                         .arg(FVariants[size_t(i)].width)
                         .arg(FVariants[size_t(i)].height);
        }
        a << QStringLiteral("-filter_complex") << graph;
        for (int i = 0; i < videos; ++i)
            a << QStringLiteral("-map") << QStringLiteral("[v%1]").arg(i);
        // A separate rendition needs one audio stream that all variants share. Otherwise each
        // variant gets its own copy of input 1, matching the a:i entries in the stream map.
        const int audios = !o.audio ? 0 : o.audioRendition ? 1 : videos;
        for (int i = 0; i < audios; ++i)
            a << QStringLiteral("-map") << QStringLiteral("1:a");
    } else {
        a << QStringLiteral("-map") << QStringLiteral("0:v");
        if (o.audio)
            a << QStringLiteral("-map") << QStringLiteral("1:a");
    }

    // -g equal to fps puts a key frame every second, so segments of whole seconds can each start
    // on one.
    a << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset")
      << QStringLiteral("ultrafast") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
      << QStringLiteral("-g") << QString::number(o.fps);
    for (int i = 0; i < videos; ++i) {
        const QString rate = QString::number(FVariants[size_t(i)].kbps) + QLatin1Char('k');
        // With a fixed rate, the target, min, max and buffer size are all the variant's rate, and
        // nal-hrd=cbr below pads up to it. Each option name carries the output stream index, for
        // example -b:v:1 220k.
        if (o.videoKbps > 0) {
            for (const char* option : {"-b:v:", "-minrate:v:", "-maxrate:v:", "-bufsize:v:"})
                a << QLatin1String(option) + QString::number(i) << rate;
        } else if (master) {
            // The master's BANDWIDTH comes from these; the small test stream stays below them.
            a << QStringLiteral("-b:v:%1").arg(i) << rate;
        }
    }
    if (o.videoKbps > 0)
        a << QStringLiteral("-x264-params") << QStringLiteral("nal-hrd=cbr");
    if (o.audio)
        a << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a")
          << QStringLiteral("48k");

    // hls_list_size 0 keeps every segment listed, and the vod type gives a finished playlist with
    // an end tag.
    a << QStringLiteral("-f") << QStringLiteral("hls") << QStringLiteral("-hls_time")
      << QString::number(o.segmentSeconds) << QStringLiteral("-hls_list_size")
      << QStringLiteral("0") << QStringLiteral("-hls_playlist_type") << QStringLiteral("vod");
    // An explicit extension replaces the default even when it is empty, which gives names like
    // seg000.
    const QString extension = o.segmentExtension.value_or(
        o.kind == StreamKind::Fmp4 ? QStringLiteral(".m4s") : QStringLiteral(".ts"));
    switch (o.kind) {
    case StreamKind::Ts:
    case StreamKind::Aes128:
        a << QStringLiteral("-hls_segment_filename")
          << FDir.filePath(QStringLiteral("seg%03d") + extension);
        break;
    case StreamKind::Fmp4:
        a << QStringLiteral("-hls_segment_type") << QStringLiteral("fmp4")
          << QStringLiteral("-hls_fmp4_init_filename") << QStringLiteral("init.mp4")
          << QStringLiteral("-hls_segment_filename")
          << FDir.filePath(QStringLiteral("seg%03d") + extension);
        break;
    case StreamKind::SingleFile:
        a << QStringLiteral("-hls_flags") << QStringLiteral("single_file")
          << QStringLiteral("-hls_segment_filename")
          << FDir.filePath(QStringLiteral("stream") + extension);
        break;
    case StreamKind::Master: {
        // With a separate rendition and two variants the map is "a:0,agroup:audio,name:audio
        // v:0,agroup:audio,name:v0 v:1,agroup:audio,name:v1". The names become the %v folders
        // audio, v0 and v1 that Describe reads.
        QStringList map;
        if (o.audio && o.audioRendition)
            map << QStringLiteral("a:0,agroup:audio,name:audio");
        for (int i = 0; i < videos; ++i) {
            QString entry = QStringLiteral("v:%1").arg(i);
            // With muxed audio an entry reads v:0,a:0,name:v0, pairing video i with audio copy i.
            if (o.audio)
                entry += o.audioRendition ? QStringLiteral(",agroup:audio")
                                          : QStringLiteral(",a:%1").arg(i);
            map << entry + QStringLiteral(",name:v%1").arg(i);
        }
        a << QStringLiteral("-var_stream_map") << map.join(QLatin1Char(' '))
          << QStringLiteral("-master_pl_name") << QStringLiteral("master.m3u8")
          << QStringLiteral("-hls_segment_filename")
          << FDir.filePath(QStringLiteral("%v/seg%03d") + extension);
        break;
    }
    }
    return a;
}

// ffmpeg 5.1 lists the audio rendition as a variant of its own as well; packagers don't, and
// a client would otherwise be offered a stream without video.
void HlsStream::DropAudioOnlyVariant() {
    // Reads the whole master playlist, closes it, then rewrites it in place. An unreadable file is
    // left untouched.
    QFile file(PlaylistFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    QByteArray kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A STREAM-INF without RESOLUTION is dropped together with the URI line that follows it.
        if (lines[i].startsWith("#EXT-X-STREAM-INF") && !lines[i].contains("RESOLUTION=")) {
            ++i; // and the URI line after it
            continue;
        }
        kept += lines[i] + '\n';
    }
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(kept.trimmed() + '\n');
}

// A media playlist's size on disk with everything it names, and its segments.
HlsStream::Variant HlsStream::Describe(const QString& playlist) const {
    // Every non-tag line counts as a segment. File sizes are summed over a set of distinct names,
    // so a SingleFile playlist counts stream.ts once while segmentCount still counts every
    // byte-range line. An unreadable playlist returns zeros.
    Variant variant;
    variant.playlist = playlist;
    QFile file(FDir.filePath(playlist));
    if (!file.open(QIODevice::ReadOnly))
        return variant;
    const QByteArray text = file.readAll();
    // Names in the playlist are relative to the playlist's own folder, for example v1/ for a
    // master's variant.
    const QDir folder = QFileInfo(file.fileName()).dir();
    QSet<QString> named;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (!line.startsWith('#')) {
            named.insert(QString::fromUtf8(line));
            ++variant.segmentCount;
        } else if (line.startsWith("#EXT-X-MAP:URI=\"")) {
            // 16 is the length of the #EXT-X-MAP:URI=" prefix; the init section's name runs up to
            // the next quote.
            const QByteArray uri = line.mid(16);
            named.insert(QString::fromUtf8(uri.left(uri.indexOf('"'))));
        }
    }
    // The playlist's own size is included in bytes.
    variant.bytes = text.size();
    for (const QString& name : named)
        variant.bytes += QFileInfo(folder.filePath(name)).size();
    return variant;
}

} // namespace testsupport

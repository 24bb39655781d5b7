/*
 * Builds and inspects media for tests by running the ffmpeg and ffprobe command-line tools.
 * RunTool is the common path: it joins the program and its quoted arguments into one command line,
 * starts the child with standard output and standard error both sent into one temporary file,
 * waits, and returns what the file holds. HlsFixture's constructor uses it to encode a short
 * stream into its temporary folder and then counts the segment files. Probe and CountVideoPackets
 * use it to run ffprobe and parse the text it prints. Failures travel as text in an out parameter
 * or a field, never as exceptions.
 */
#include "support/hlsfixture.h"

#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/syserror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace testsupport {

// Started through our own spawner (posix_spawn, no fork): after a fork ThreadSanitizer no
// longer sees the test's locks.
QByteArray RunTool(const QString& program, const QStringList& arguments, QString& error,
                   int timeoutMs) {
    // The temporary file collects the child's output and is removed when this function returns, so
    // the bytes are read back before then.
    QTemporaryFile output;
    if (!output.open()) {
        error = QStringLiteral("no temporary file: ") + output.errorString();
        return {};
    }
    // The child starts from a single command line, so every argument is quoted; the program name
    // is used as given.
    QString commandLine = program;
    for (const QString& argument : arguments)
        commandLine += QLatin1Char(' ') + platform::QuoteArgument(argument);
    platform::TChildStartup startup;
    startup.CommandLine = commandLine;
    // Both streams share one handle, so the returned bytes interleave output and error output in
    // the order the child wrote them.
    startup.StdOut = output.handle();
    startup.StdErr = output.handle();
    platform::TChildProcess child;
    // Start returns a nonzero system error code on failure, which SysErrorMessage turns into text.
    if (const int failure = child.Start(startup)) {
        error = program + QStringLiteral(": ") + platform::SysErrorMessage(failure);
        return {};
    }
    // On timeout the child is killed and then waited for without limit, so it does not outlive the
    // call; the caller gets only the error and no bytes.
    if (!child.WaitForExit(timeoutMs)) {
        child.Kill();
        child.WaitForExit(-1);
        error = program + QStringLiteral(" did not finish");
        return {};
    }
    const std::uint32_t exitCode = child.ExitCode();
    // Rewinds first so that readAll starts at the first byte the child wrote.
    output.seek(0);
    const QByteArray bytes = output.readAll();
    // A nonzero exit still returns the bytes; the error carries the same output so a test can show
    // the tool's complaint.
    if (exitCode != 0)
        error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(bytes);
    return bytes;
}

// Every failure leaves FError set; the segment count stays 0 unless ffmpeg itself succeeded.
HlsFixture::HlsFixture(int seconds) : FSeconds(seconds) {
    if (!FDir.isValid()) {
        FError = QStringLiteral("no temporary folder: ") + FDir.errorString();
        return;
    }
    // Two lavfi inputs, a test picture and a 440 Hz tone, are cut to the given seconds by -t. -g
    // 25 at 25 frames a second gives a key frame each second, so -hls_time 1 can split there, and
    // -hls_list_size 0 keeps every segment in the playlist. The last argument is the output
    // playlist path. The default of 3 seconds yields about three segments.
    const QStringList arguments{QStringLiteral("-hide_banner"),
                                QStringLiteral("-loglevel"),
                                QStringLiteral("error"),
                                QStringLiteral("-nostdin"),
                                QStringLiteral("-f"),
                                QStringLiteral("lavfi"),
                                QStringLiteral("-i"),
                                QStringLiteral("testsrc=size=160x120:rate=25"),
                                QStringLiteral("-f"),
                                QStringLiteral("lavfi"),
                                QStringLiteral("-i"),
                                QStringLiteral("sine=frequency=440:sample_rate=44100"),
                                QStringLiteral("-t"),
                                QString::number(seconds),
                                QStringLiteral("-c:v"),
                                QStringLiteral("libx264"),
                                QStringLiteral("-preset"),
                                QStringLiteral("ultrafast"),
                                QStringLiteral("-pix_fmt"),
                                QStringLiteral("yuv420p"),
                                QStringLiteral("-g"),
                                QStringLiteral("25"),
                                QStringLiteral("-c:a"),
                                QStringLiteral("aac"),
                                QStringLiteral("-b:a"),
                                QStringLiteral("48k"),
                                QStringLiteral("-f"),
                                QStringLiteral("hls"),
                                QStringLiteral("-hls_time"),
                                QStringLiteral("1"),
                                QStringLiteral("-hls_list_size"),
                                QStringLiteral("0"),
                                QStringLiteral("-hls_playlist_type"),
                                QStringLiteral("vod"),
                                QStringLiteral("-hls_segment_filename"),
                                FDir.filePath(QStringLiteral("seg%03d.ts")),
                                Playlist()};
    // The returned output is not needed: FError alone decides success, since RunTool sets it when
    // the tool cannot start, times out or exits nonzero.
    RunTool(QStringLiteral("ffmpeg"), arguments, FError);
    if (!FError.isEmpty())
        return;
    // Counts the segment files on disk by name pattern rather than parsing the playlist.
    FSegmentCount = static_cast<int>(
        QDir(FDir.path()).entryList({QStringLiteral("seg*.ts")}, QDir::Files).size());
    // Fewer than two segments counts as a failure, though the count is still kept.
    if (FSegmentCount < 2)
        FError = QStringLiteral("ffmpeg made %1 segments").arg(FSegmentCount);
}

// mkpath also succeeds when the folder already exists. A failure partway leaves the files copied
// so far in place. QFile::copy does not overwrite, so a target folder that already holds a segment
// or playlistName makes this fail.
QString HlsFixture::CopyTo(const QString& folder, const QString& playlistName) const {
    if (!QDir().mkpath(folder))
        return {};
    const QDir target(folder);
    const QStringList segments =
        QDir(FDir.path()).entryList({QStringLiteral("seg*.ts")}, QDir::Files);
    for (const QString& segment : segments) {
        if (!QFile::copy(FDir.filePath(segment), target.filePath(segment)))
            return {};
    }
    const QString playlist = target.filePath(playlistName);
    // The playlist is copied last, after every segment is in place.
    if (!QFile::copy(Playlist(), playlist))
        return {};
    return playlist;
}

// Checks for the file first so that a missing file gives a plain message instead of ffprobe's.
MediaInfo Probe(const QString& file) {
    MediaInfo info;
    if (!QFileInfo(file).isFile()) {
        info.error = QStringLiteral("no such file: ") + file;
        return info;
    }
    // With default=nw=1, ffprobe prints one key=value line per entry: a codec_name line for each
    // stream and a duration line for the format.
    const QByteArray output =
        RunTool(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name:format=duration"), QStringLiteral("-of"),
                 QStringLiteral("default=nw=1"), file},
                info.error);
    if (!info.error.isEmpty())
        return info;
    bool haveDuration = false;
    // 11 and 9 are the lengths of "codec_name=" and "duration="; a later duration line overwrites
    // an earlier one.
    for (const QByteArray& line : output.split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.startsWith("codec_name="))
            info.codecs << QString::fromLatin1(text.mid(11));
        else if (text.startsWith("duration="))
            info.duration = text.mid(9).toDouble(&haveDuration);
    }
    // Success depends only on a duration that parsed as a number, so codecs may be empty; a value
    // such as "N/A" fails to parse.
    info.ok = haveDuration;
    if (!info.ok)
        info.error = QStringLiteral("ffprobe gave no duration: ") + QString::fromLocal8Bit(output);
    return info;
}

// With -count_packets and nk=1, ffprobe prints only the number of packets read from the first
// video stream.
int CountVideoPackets(const QString& file, QString* error) {
    QString failure;
    const QByteArray output =
        RunTool(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("v:0"), QStringLiteral("-count_packets"),
                 QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_packets"),
                 QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"), file},
                failure);
    bool ok = false;
    // Parsed before the failure check. A run that failed, or that printed anything but one
    // integer, returns -1; error, when given, gets RunTool's message or else the raw output.
    const int count = output.trimmed().toInt(&ok);
    if (!failure.isEmpty() || !ok) {
        if (error)
            *error = failure.isEmpty() ? QString::fromLocal8Bit(output) : failure;
        return -1;
    }
    return count;
}

} // namespace testsupport

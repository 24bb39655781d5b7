#pragma once

#include <QString>
#include <QStringView>

#include <QtGlobal>

#include <cstdint>
#include <map>
#include <set>
#include <utility>

// Reads what the converter (ffmpeg 5.x to 7.x) prints about one run: the input's duration or
// that it is live, its progress lines, the segments it could not fetch or skipped, and the last
// line that reads as the cause of a failure. Every line is taken on its own; a line it does not
// know changes nothing. Owned and fed by the download queue on the main thread, one instance
// per run (Reset() between runs).
class TConverterOutput {
public:
    // What a line told. Progress and Duration are what a progress text shows.
    enum class TLine { Other, Duration, Progress, Missing, Cause };

    void Reset() { *this = TConverterOutput(); }
    TLine Feed(QStringView ALine);

    // The input's length is known (DurationMs() >= 0) or it is live.
    bool LengthKnown() const { return FDurationMs >= 0 || FLive; }
    // The input said "Duration: N/A": a live stream, which ends only when it is stopped.
    bool Live() const { return FLive; }
    // The input's duration in milliseconds, -1 until a duration line has arrived.
    qint64 DurationMs() const { return FDurationMs; }

    // A progress line has arrived.
    bool HasProgress() const { return FHasProgress; }
    // The last progress line's media time in milliseconds, -1 when it gave none.
    qint64 TimeMs() const { return FTimeMs; }
    // The last progress line's output size in bytes, -1 when it gave none.
    qint64 SizeBytes() const { return FSizeBytes; }
    // The last progress line's speed as a multiple of real time, 0 when it gave none.
    double Speed() const { return FSpeed; }
    // The last progress line was the final one (Lsize=): the converter has written its file.
    bool Final() const { return FFinal; }

    // Segments the converter could not fetch or skipped.
    qint64 MissingSegments() const { return FMissing; }
    // The last line that read as the cause of a failure, without the converter's component
    // prefix and the input's name ("HTTP error 404 Not Found"); empty when none did.
    const QString& Cause() const { return FCause; }

    // Percentage of the input done, 0 to 100; -1 when the length or the time is unknown.
    int Percent() const;

private:
    bool ReadDuration(QStringView text);
    bool ReadProgress(QStringView text);
    // True when the line took a segment off the missing ones.
    bool ReadOpening(QStringView text);
    bool ReadMissing(QStringView text);
    bool ReadCause(QStringView text);

    qint64 FDurationMs = -1;
    bool FLive = false;
    bool FSeenDuration = false;
    bool FHasProgress = false;
    bool FFinal = false;
    qint64 FTimeMs = -1;
    qint64 FSizeBytes = -1;
    double FSpeed = 0.0;
    qint64 FMissing = 0;
    // (playlist, segment) of every "Failed to open segment" seen, up to kMaxRemembered.
    static constexpr std::size_t kMaxRemembered = 100000;
    std::set<std::pair<qint64, qint64>> FFailedSegments;
    // The address of the last "Opening '...'" line, and the addresses of failed segments.
    QString FLastOpened;
    std::map<QString, std::pair<qint64, qint64>> FFailedUrls;
    QString FCause;
    bool FCauseSpecific = false;
};

// What the relay counted of a run: the media handed to the converter. Exact from the start,
// also while the converter holds what it copies in memory.
struct TDeliveredFigures {
    bool live = false;
    double secondsTotal = 0.0; // of the media playlists being saved; 0 while unknown
    double secondsDelivered = 0.0;
    qint64 bytes = 0;
};

// Plain texts of the progress column.
namespace progresstext {

// 0 B, 512 B, 12 kB, 12.4 MB, 1.23 GB (units of 1000).
QString Size(qint64 bytes);
// m:ss below an hour, h:mm:ss from an hour on; always h:mm:ss when withHours.
QString Clock(qint64 seconds, bool withHours = false);

// While a run goes: "42% · 12.4 MB · 3.1 MB/s · 0:37 left", "live · 0:12:31 · 120 MB", or
// "starting…" until the input's length is known. elapsedMs is the run's wall time so far,
// fileBytes what the output file holds now (the converter's own size can lag behind it). Size
// and rate are left out while neither says more than a container's head (below 1 kB). With
// relayed figures, a stream of known length takes its percentage, size and rate from them.
QString Running(const TConverterOutput& output, qint64 elapsedMs, qint64 fileBytes,
                const TDeliveredFigures* relayed = nullptr);
// The summaries an ended entry keeps.
QString Complete(qint64 fileBytes, qint64 elapsedMs); // "12.4 MB in 0:41"
QString Incomplete(qint64 missing, qint64 fileBytes); // "1 segment missing · 12.1 MB"
// "stopped at 37% · 4.6 MB kept"
QString Stopped(const TConverterOutput& output, qint64 fileBytes,
                const TDeliveredFigures* relayed = nullptr);
QString Stalled(int seconds); // "no data for 60 s, stopped"
// Why a run failed: the converter's own cause, else its exit code, else the missing file.
QString Failed(const TConverterOutput& output, std::uint32_t exitCode);

} // namespace progresstext

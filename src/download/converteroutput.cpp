#include "download/converteroutput.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QStringView TrimLeft(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.mid(i);
}

// The converter's libraries start their lines with "[component @ 0x...] ", newer releases with
// "[in#0/hls @ 0x...] " and the like, sometimes more than one.
QStringView WithoutPrefixes(QStringView text) {
    text = TrimLeft(text);
    for (int round = 0; round < 4 && text.startsWith(QLatin1Char('[')); ++round) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            break;
        text = TrimLeft(text.mid(close + 1));
    }
    return text;
}

// Digits from at; false when there are none or they overflow.
bool ReadDigits(QStringView text, qsizetype& at, qint64& value, int& count) {
    value = 0;
    count = 0;
    while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10)
            return false;
        value = value * 10 + (text[at].unicode() - '0');
        ++at;
        ++count;
    }
    return count > 0;
}

// [-]h:mm:ss[.fff...] as milliseconds; false for anything else (N/A included).
bool ReadClock(QStringView text, qint64& ms) {
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && text[at] == QLatin1Char('-')) {
        negative = true;
        ++at;
    }
    qint64 hours = 0, minutes = 0, seconds = 0;
    int count = 0;
    if (!ReadDigits(text, at, hours, count) || hours > 1000000 || at >= text.size() ||
        text[at] != QLatin1Char(':'))
        return false;
    ++at;
    if (!ReadDigits(text, at, minutes, count) || minutes > 59 || at >= text.size() ||
        text[at] != QLatin1Char(':'))
        return false;
    ++at;
    if (!ReadDigits(text, at, seconds, count) || seconds > 59)
        return false;
    qint64 fraction = 0;
    if (at < text.size() && text[at] == QLatin1Char('.')) {
        ++at;
        qint64 scale = 100;
        while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
            fraction += (text[at].unicode() - '0') * scale;
            scale /= 10;
            ++at;
        }
    }
    if (at != text.size())
        return false;
    ms = ((hours * 60 + minutes) * 60 + seconds) * 1000 + fraction;
    if (negative)
        ms = -ms;
    return true;
}

// A decimal number with an optional fraction and exponent ("1.58e+03": the converter prints
// speeds with %g) from at. Read by hand: this runs for every progress line.
bool ReadNumber(QStringView text, qsizetype& at, double& value) {
    const auto digit = [&](qsizetype i) {
        return i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9');
    };
    const qsizetype start = at;
    double number = 0;
    while (digit(at))
        number = number * 10 + (text[at++].unicode() - '0');
    if (at < text.size() && text[at] == QLatin1Char('.')) {
        ++at;
        double scale = 0.1;
        while (digit(at)) {
            number += (text[at++].unicode() - '0') * scale;
            scale /= 10;
        }
    }
    if (at == start || (at == start + 1 && text[start] == QLatin1Char('.')))
        return false;
    if (at < text.size() && (text[at] == QLatin1Char('e') || text[at] == QLatin1Char('E'))) {
        qsizetype e = at + 1;
        bool negative = false;
        if (e < text.size() && (text[e] == QLatin1Char('+') || text[e] == QLatin1Char('-')))
            negative = text[e++] == QLatin1Char('-');
        if (digit(e)) {
            int exponent = 0;
            while (digit(e)) {
                exponent = std::min(exponent * 10 + (text[e++].unicode() - '0'), 1000);
            }
            number *= std::pow(10.0, negative ? -exponent : exponent);
            at = e;
        }
    }
    value = number;
    return std::isfinite(value);
}

// "256kB" (ffmpeg 5.x), "256KiB" (6.1 on), "N/A"; the converter's kilo is 1024.
bool ReadSize(QStringView text, qint64& bytes) {
    qsizetype at = 0;
    double number = 0;
    if (!ReadNumber(text, at, number))
        return false;
    const QStringView unit = text.mid(at);
    double scale = 0;
    if (unit == u"B")
        scale = 1;
    else if (unit == u"kB" || unit == u"KiB" || unit == u"KB")
        scale = 1024.0;
    else if (unit == u"MB" || unit == u"MiB")
        scale = 1024.0 * 1024.0;
    else if (unit == u"GB" || unit == u"GiB")
        scale = 1024.0 * 1024.0 * 1024.0;
    else
        return false;
    const double value = number * scale;
    if (value >= 9.0e18)
        return false;
    bytes = static_cast<qint64>(value);
    return true;
}

// "5.89x", "   1x", "N/A".
bool ReadSpeed(QStringView text, double& speed) {
    qsizetype at = 0;
    double number = 0;
    if (!ReadNumber(text, at, number) || text.mid(at) != u"x")
        return false;
    speed = number;
    return true;
}

// Error texts of the system and of the converter's own table, as they end its failure lines
// ("http://host/index.m3u8: Connection refused").
constexpr std::array<QStringView, 15> KnownErrors{
    u"Connection refused",
    u"Connection timed out",
    u"Connection reset by peer",
    u"Network is unreachable",
    u"No route to host",
    u"Host is unreachable",
    u"No such file or directory",
    u"Permission denied",
    u"Protocol not found",
    u"Operation timed out",
    u"Operation not permitted",
    u"Read-only file system",
    u"No space left on device",
    u"Is a directory",
    u"Temporary failure in name resolution",
};

// Texts that say only that reading failed, not why.
constexpr std::array<QStringView, 5> GenericErrors{u"Invalid data found when processing input",
                                                   u"Input/output error", u"I/O error",
                                                   u"Invalid argument", u"End of file"};

bool IsKnownError(QStringView text, bool& generic) {
    for (const QStringView known : GenericErrors) {
        if (text == known) {
            generic = true;
            return true;
        }
    }
    for (const QStringView known : KnownErrors) {
        if (text == known) {
            generic = false;
            return true;
        }
    }
    return false;
}

QStringView TrimRight(QStringView text) {
    while (!text.isEmpty() && (IsBlank(text.back()) || text.back() == QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

TConverterOutput::TLine TConverterOutput::Feed(QStringView ALine) {
    const QStringView line = TrimLeft(ALine);
    if (line.isEmpty())
        return TLine::Other;
    // Progress lines come many times a second for hours: they are tried first and cheaply.
    const QChar first = line[0];
    if ((first == QLatin1Char('f') || first == QLatin1Char('s') || first == QLatin1Char('L')) &&
        ReadProgress(line))
        return TLine::Progress;
    if (first == QLatin1Char('D') && ReadDuration(line))
        return TLine::Duration;
    const QStringView text = WithoutPrefixes(line);
    if (ReadOpening(text))
        return TLine::Missing;
    if (ReadMissing(text))
        return TLine::Missing;
    if (ReadCause(text))
        return TLine::Cause;
    return TLine::Other;
}

bool TConverterOutput::ReadDuration(QStringView text) {
    // "  Duration: 00:00:06.00, start: 1.400000, bitrate: N/A" for the first input; outputs
    // print none. Only the first input counts.
    if (!text.startsWith(u"Duration: "))
        return false;
    QStringView value = text.mid(10);
    const qsizetype comma = value.indexOf(QLatin1Char(','));
    if (comma >= 0)
        value = value.left(comma);
    value = value.trimmed();
    qint64 ms = 0;
    const bool live = value == u"N/A";
    if (!live && !ReadClock(value, ms))
        return false;
    if (FSeenDuration)
        return false;
    FSeenDuration = true;
    FLive = live;
    FDurationMs = live ? -1 : ms;
    return true;
}

bool TConverterOutput::ReadProgress(QStringView text) {
    // "frame=   75 fps=0.0 q=-1.0 size=     256kB time=00:00:02.96 bitrate= 707.2kbits/s
    // speed=5.89x": key=value pairs only, the value maybe after blanks; "Lsize=" on the last.
    qint64 time = -1, size = -1;
    double speed = 0;
    bool haveTime = false, final = false, firstPair = true;
    qsizetype at = 0;
    const qsizetype n = text.size();
    while (at < n) {
        while (at < n && IsBlank(text[at]))
            ++at;
        if (at >= n)
            break;
        const qsizetype keyStart = at;
        while (at < n && text[at] != QLatin1Char('=') && !IsBlank(text[at]))
            ++at;
        if (at >= n || text[at] != QLatin1Char('='))
            return false;
        const QStringView key = text.mid(keyStart, at - keyStart);
        ++at;
        while (at < n && IsBlank(text[at]))
            ++at;
        const qsizetype valueStart = at;
        while (at < n && !IsBlank(text[at]))
            ++at;
        const QStringView value = text.mid(valueStart, at - valueStart);
        if (firstPair && key != u"frame" && key != u"size" && key != u"Lsize")
            return false;
        firstPair = false;
        if (key == u"time") {
            haveTime = true;
            // Before the first frame the converter may print a time just below zero.
            if (ReadClock(value, time))
                time = std::max<qint64>(time, 0);
            else
                time = -1;
        } else if (key == u"size" || key == u"Lsize") {
            final = key == u"Lsize";
            if (!ReadSize(value, size))
                size = -1;
        } else if (key == u"speed") {
            if (!ReadSpeed(value, speed))
                speed = 0;
        }
    }
    if (!haveTime)
        return false;
    FHasProgress = true;
    FFinal = final;
    FTimeMs = time;
    // A line that can't tell the size (size=N/A) keeps what the last one said.
    if (size >= 0)
        FSizeBytes = size;
    FSpeed = speed;
    return true;
}

bool TConverterOutput::ReadOpening(QStringView text) {
    // "Opening 'http://h/seg001.ts' for reading". A segment the converter failed to open and
    // now opens again (its first request went out on a kept connection the server had
    // answered 503 on, say) is no longer missing, unless it fails once more.
    if (!text.startsWith(u"Opening '") || !text.endsWith(u"' for reading"))
        return false;
    FLastOpened = text.mid(9, text.size() - 9 - 13).toString();
    const auto failed = FFailedUrls.find(FLastOpened);
    if (failed == FFailedUrls.end())
        return false;
    const bool counted = FFailedSegments.erase(failed->second) > 0 && FMissing > 0;
    if (counted)
        --FMissing;
    FFailedUrls.erase(failed);
    return counted;
}

bool TConverterOutput::ReadMissing(QStringView text) {
    // "Failed to open segment 1 of playlist 0": a segment the converter gave up on. It tries
    // the same segment more than once and says so each time: each segment counts once.
    if (text.startsWith(u"Failed to open segment ")) {
        qsizetype at = 23;
        qint64 segment = 0, playlist = 0;
        int digits = 0;
        if (ReadDigits(text, at, segment, digits) && text.mid(at).startsWith(u" of playlist ")) {
            at += 13;
            if (ReadDigits(text, at, playlist, digits)) {
                const std::pair<qint64, qint64> key{playlist, segment};
                if (FFailedSegments.size() >= kMaxRemembered) {
                    ++FMissing;
                } else if (FFailedSegments.insert(key).second) {
                    ++FMissing;
                    // The address it was opening is this segment's.
                    if (!FLastOpened.isEmpty())
                        FFailedUrls[FLastOpened] = key;
                }
                return true;
            }
        }
        ++FMissing;
        return true;
    }
    // "Stream ends prematurely at 9212, should be 18424": a transfer cut short, which the
    // converter takes as the segment's end. The segment has a gap.
    if (text.startsWith(u"Stream ends prematurely at ")) {
        ++FMissing;
        return true;
    }
    // "skipping 3 segments ahead, expired from playlists": a live window it fell behind.
    if (text.startsWith(u"skipping ") && text.contains(u"segments ahead")) {
        qsizetype at = 9;
        qint64 count = 0;
        int digits = 0;
        if (!ReadDigits(text, at, count, digits) || text.mid(at) != u" segments ahead, expired "
                                                                    u"from playlists")
            return false;
        if (count > std::numeric_limits<qint64>::max() - FMissing)
            count = std::numeric_limits<qint64>::max() - FMissing;
        FMissing += count;
        return count > 0;
    }
    return false;
}

bool TConverterOutput::ReadCause(QStringView text) {
    text = text.trimmed();
    if (text.isEmpty())
        return false;
    // "Invalid data found when processing input" and the like follow the line that tells why
    // (the key that could not be fetched): they don't replace it.
    bool generic = false;
    QStringView cause;
    const qsizetype returned = text.indexOf(u"Server returned ");
    if (text.startsWith(u"HTTP error ") || text.startsWith(u"Unable to open key file") ||
        text.startsWith(u"Failed to resolve hostname")) {
        cause = text;
    } else if (returned >= 0) {
        cause = text.mid(returned);
    } else if (IsKnownError(TrimRight(text), generic)) {
        cause = text;
    } else {
        const qsizetype colon = text.lastIndexOf(u": ");
        if (colon < 0)
            return false;
        const QStringView tail = TrimRight(text.mid(colon + 2));
        if (!IsKnownError(tail, generic))
            return false;
        cause = tail;
    }
    cause = TrimRight(cause);
    if (cause.isEmpty())
        return false;
    if (generic && FCauseSpecific)
        return true;
    FCauseSpecific = !generic;
    // A cause is shown in one cell; the log keeps the whole line.
    FCause = cause.left(200).toString();
    return true;
}

int TConverterOutput::Percent() const {
    if (FDurationMs <= 0 || FTimeMs < 0)
        return -1;
    const qint64 percent = FTimeMs >= FDurationMs ? 100 : FTimeMs * 100 / FDurationMs;
    return static_cast<int>(percent);
}

namespace progresstext {

QString Size(qint64 bytes) {
    if (bytes < 0)
        bytes = 0;
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(bytes / 1000);
    if (bytes < qint64(1000) * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
}

QString Clock(qint64 seconds, bool withHours) {
    if (seconds < 0)
        seconds = 0;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0 || withHours)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

namespace {

// Below this, an output file holds no more than its container's head.
constexpr qint64 kMeaningfulBytes = 1000;

qint64 Larger(const TConverterOutput& output, qint64 fileBytes) {
    return std::max<qint64>(std::max<qint64>(output.SizeBytes(), fileBytes), 0);
}

QString Kept(qint64 fileBytes) {
    return fileBytes > 0 ? Size(fileBytes) + QStringLiteral(" kept")
                         : QStringLiteral("nothing kept");
}

} // namespace

namespace {

// The percentage of a relayed stream of known length; -1 when it is not known.
int RelayedPercent(const TDeliveredFigures* relayed) {
    if (!relayed || relayed->live || relayed->secondsTotal <= 0.0)
        return -1;
    return int(std::clamp(relayed->secondsDelivered * 100.0 / relayed->secondsTotal, 0.0, 100.0));
}

} // namespace

QString Running(const TConverterOutput& output, qint64 elapsedMs, qint64 fileBytes,
                const TDeliveredFigures* relayed) {
    const QString dot = QStringLiteral(" \u00b7 ");
    const int relayedPercent = RelayedPercent(relayed);
    if (relayedPercent >= 0) {
        QString text = QString::number(relayedPercent) + QLatin1Char('%');
        if (relayed->bytes >= kMeaningfulBytes) {
            text += dot + Size(relayed->bytes);
            if (elapsedMs > 0)
                text += dot + Size(relayed->bytes * 1000 / elapsedMs) + QStringLiteral("/s");
        }
        if (relayed->secondsDelivered > 0.0 && elapsedMs > 0) {
            const double pace = relayed->secondsDelivered / (double(elapsedMs) / 1000.0);
            const double left = (relayed->secondsTotal - relayed->secondsDelivered) / pace;
            if (left >= 0.0 && left < 1e9)
                text += dot + Clock(qint64(std::ceil(left))) + QStringLiteral(" left");
        }
        return text;
    }
    const qint64 size = std::max(Larger(output, fileBytes), relayed ? relayed->bytes : 0);
    // ffmpeg 5.1 holds what it copies into an MP4 file in memory until it ends: the file keeps
    // its 48-byte head and the converter counts 0 kB all along. Such a size says nothing about
    // the download, so it is left out, and the rate with it.
    const bool sizeKnown = size >= kMeaningfulBytes;
    if (output.Live()) {
        QString text =
            QStringLiteral("live") + dot + Clock(std::max<qint64>(output.TimeMs(), 0) / 1000, true);
        if (sizeKnown)
            text += dot + Size(size);
        return text;
    }
    if (!output.LengthKnown())
        return QStringLiteral("starting\u2026");
    QString text = QString::number(std::max(output.Percent(), 0)) + QLatin1Char('%');
    if (sizeKnown) {
        text += dot + Size(size);
        if (elapsedMs > 0)
            text += dot + Size(size * 1000 / elapsedMs) + QStringLiteral("/s");
    }
    if (output.Speed() > 0 && output.TimeMs() >= 0) {
        const double left = double(std::max<qint64>(output.DurationMs() - output.TimeMs(), 0)) /
                            1000.0 / output.Speed();
        if (left < 1e9)
            text += dot + Clock(qint64(std::ceil(left))) + QStringLiteral(" left");
    }
    return text;
}

QString Complete(qint64 fileBytes, qint64 elapsedMs) {
    return Size(fileBytes) + QStringLiteral(" in ") +
           Clock((std::max<qint64>(elapsedMs, 0) + 500) / 1000);
}

QString Incomplete(qint64 missing, qint64 fileBytes) {
    return QStringLiteral("%1 segment%2 missing \u00b7 ")
               .arg(missing)
               .arg(missing == 1 ? QString() : QStringLiteral("s")) +
           Size(fileBytes);
}

QString Stopped(const TConverterOutput& output, qint64 fileBytes,
                const TDeliveredFigures* relayed) {
    const QString dot = QStringLiteral(" \u00b7 ");
    const int relayedPercent = RelayedPercent(relayed);
    if (relayedPercent >= 0)
        return QStringLiteral("stopped at %1%").arg(relayedPercent) + dot + Kept(fileBytes);
    if (output.Live() || (relayed && relayed->live))
        return QStringLiteral("recorded ") +
               Clock(std::max<qint64>(output.TimeMs(), 0) / 1000, true) + dot + Kept(fileBytes);
    if (output.Percent() >= 0)
        return QStringLiteral("stopped at %1%").arg(output.Percent()) + dot + Kept(fileBytes);
    return QStringLiteral("stopped") + dot + Kept(fileBytes);
}

QString Stalled(int seconds) {
    return QStringLiteral("no data for %1 s, stopped").arg(seconds);
}

QString Failed(const TConverterOutput& output, std::uint32_t exitCode) {
    if (!output.Cause().isEmpty())
        return output.Cause();
    if (exitCode != 0)
        return QStringLiteral("converter exited with code %1").arg(exitCode);
    return QStringLiteral("converter wrote no data");
}

} // namespace progresstext

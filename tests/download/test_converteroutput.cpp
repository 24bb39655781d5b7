// The converter-output reader against what ffmpeg really prints: logs captured from Debian's
// ffmpeg 5.1 running the queue's command line against the local fixtures (fixtures/converter,
// refreshed with capture_converter_output), and lines as ffmpeg 6.x and 7.x print them.

#include "download/converteroutput.h"
#include "support/wait.h"

#include <QFile>

#include "qtprint.h"

#include <gtest/gtest.h>

namespace {

// The full expected state of one reader. A -1 marks a value the output never gave, and cause is
// the reason line the reader kept.
struct Expected {
    qint64 durationMs;
    bool live;
    qint64 timeMs;
    qint64 sizeBytes;
    bool final;
    qint64 missing;
    QString cause;
    int percent;
};

// Checks every field at once and tags each failure with "what", so the failing table case can be
// found.
void ExpectState(const TConverterOutput& r, const Expected& e, const std::string& what) {
    EXPECT_EQ(r.DurationMs(), e.durationMs) << what;
    EXPECT_EQ(r.Live(), e.live) << what;
    EXPECT_EQ(r.TimeMs(), e.timeMs) << what;
    EXPECT_EQ(r.SizeBytes(), e.sizeBytes) << what;
    EXPECT_EQ(r.Final(), e.final) << what;
    EXPECT_EQ(r.MissingSegments(), e.missing) << what;
    EXPECT_EQ(r.Cause(), e.cause) << what;
    EXPECT_EQ(r.Percent(), e.percent) << what;
}

// Reads a captured log from the fixture folder. A missing file gives an empty list, which the
// caller turns into a failure. The trailing newline would leave an empty last element, so that
// element is removed.
QStringList ReadLog(const QString& name) {
    QFile file(testsupport::SourceDir() + "/fixtures/converter/" + name + ".log");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

TEST(ConverterOutput, CapturedLogsOfTheLocalFixtures) {
    const struct {
        const char* log;
        Expected expected;
    } cases[] = {
        {"vod", {6000, false, 6030, 126 * 1024, true, 0, "", 100}},
        {"master", {6000, false, 6030, 126 * 1024, true, 0, "", 100}},
        // The converter asks three times for the missing segment: it is one segment.
        {"segment-404", {6000, false, 6030, 104 * 1024, true, 1, "HTTP error 404 Not Found", 100}},
        {"playlist-404", {-1, false, -1, -1, false, 0, "Server returned 404 Not Found", -1}},
        {"playlist-403",
         {-1, false, -1, -1, false, 0, "Server returned 403 Forbidden (access denied)", -1}},
        {"refused", {-1, false, -1, -1, false, 0, "Connection refused", -1}},
        // The generic last line does not hide the one that says why.
        {"key-404",
         {-1, false, -1, -1, false, 0, "Unable to open key file http://127.0.0.1:40243/key.bin",
          -1}},
        {"live", {-1, true, 7030, 0, false, 0, "", -1}},
    };
    for (const auto& c : cases) {
        const QStringList lines = ReadLog(c.log);
        ASSERT_FALSE(lines.isEmpty()) << c.log;
        TConverterOutput reader;
        // Becomes false if the reader reports a progress line before it knows the input's length.
        // Every captured log must keep that order.
        bool lengthBeforeProgress = true;
        for (const QString& line : lines) {
            if (reader.Feed(line) == TConverterOutput::TLine::Progress && !reader.LengthKnown())
                lengthBeforeProgress = false;
        }
        ExpectState(reader, c.expected, c.log);
        EXPECT_TRUE(lengthBeforeProgress) << c.log << ": the length comes before any progress";
    }
}

// Worked percentages from the table: 25 of 100 s gives 25, and 9.98 of 10 s gives 99, so the
// figure is cut rather than rounded up. 360 of 3600 s gives 10, 2.4 of 2 s is capped at 100, and a
// time of -0.02 s reads as 0. Sizes take kB and KiB alike as 1024 bytes, and MiB as 1024 squared.
TEST(ConverterOutput, LinesOfOtherReleases) {
    const struct {
        const char* what;
        QStringList lines;
        Expected expected;
    } cases[] = {
        {"6.1/7.0 KiB units, %g speed",
         {"  Duration: 00:01:40.00, start: 0.000000, bitrate: N/A",
          "frame=  150 fps=0.0 q=-1.0 size=     256KiB time=00:00:25.00 bitrate= 170.5kbits/s "
          "speed=1.58e+03x    "},
         {100000, false, 25000, 256 * 1024, false, 0, "", 25}},
        {"7.1 elapsed= field, final Lsize",
         {"  Duration: 00:00:10.00, start: 1.400000, bitrate: 0 kb/s",
          "[out#0/mp4 @ 0x5581f7d0c000] video:84KiB audio:36KiB subtitle:0KiB other streams:0KiB "
          "global headers:0KiB muxing overhead: 4.794443%",
          "frame=  250 fps=0.0 q=-1.0 Lsize=    1.5MiB time=00:00:09.98 bitrate= 170.5kbits/s "
          "speed= 312x elapsed=0:00:00.03    "},
         {10000, false, 9980, qint64(1.5 * 1024 * 1024), true, 0, "", 99}},
        {"audio only, no frame= field",
         {"  Duration: 01:00:00.00, start: 0.000000, bitrate: 128 kb/s",
          "size=    5632kB time=00:06:00.00 bitrate= 128.0kbits/s speed=   1x    "},
         {3600000, false, 360000, 5632 * 1024, false, 0, "", 10}},
        {"nothing written yet: N/A fields keep the size",
         {"  Duration: 00:00:10.00, start: 0, bitrate: N/A",
          "frame=   10 fps=0.0 q=-1.0 size=      10kB time=00:00:01.00 bitrate=N/A speed=N/A",
          "frame=    0 fps=0.0 q=0.0 size=N/A time=N/A bitrate=N/A speed=N/A"},
         {10000, false, -1, 10 * 1024, false, 0, "", -1}},
        {"7.x opening failures with in#0 prefixes",
         {"[in#0/hls @ 0x55d0c8a7a2c0] Error opening input: Server returned 404 Not Found",
          "Error opening input file http://127.0.0.1:1/index.m3u8.",
          "Error opening input files: Server returned 404 Not Found"},
         {-1, false, -1, -1, false, 0, "Server returned 404 Not Found", -1}},
        {"a refused TCP connection, then the input's line",
         {"[tcp @ 0x55d2c8] Connection to tcp://127.0.0.1:1 failed: Connection refused",
          "[in#0 @ 0x55d2c9] Error opening input: Connection refused",
          "Error opening input files: Connection refused"},
         {-1, false, -1, -1, false, 0, "Connection refused", -1}},
        {"https, 403 and a 5XX",
         {"[https @ 0x55] HTTP error 403 Forbidden",
          "[hls @ 0x55] Failed to open segment 4 of playlist 0",
          "http://h/x.m3u8: Server returned 5XX Server Error reply"},
         {-1, false, -1, -1, false, 1, "Server returned 5XX Server Error reply", -1}},
        {"live window expired: segments skipped, counted by number",
         {"  Duration: N/A, start: 31.400000, bitrate: N/A",
          "[hls @ 0x55] skipping 3 segments ahead, expired from playlists",
          "[hls @ 0x55] skipping 2 segments ahead, expired from playlists",
          "[hls @ 0x55] Failed to open segment 12 of playlist 1",
          "[hls @ 0x55] Failed to open segment 12 of playlist 0",
          "[hls @ 0x55] Failed to open segment 12 of playlist 1",
          "frame= 9000 fps= 25 q=-1.0 size=  123456kB time=01:00:00.00 bitrate= 280kbits/s "
          "speed=1.0x"},
         {-1, true, 3600000, 123456LL * 1024, false, 7, "", -1}},
        {"a segment failed on a kept connection, then opened again and got: no gap",
         {"[hls @ 0x55] Opening 'http://h/seg001.ts' for reading",
          "[http @ 0x56] HTTP error 503 Service Unavailable",
          "[hls @ 0x55] Failed to open segment 1 of playlist 0",
          "[hls @ 0x55] Opening 'http://h/seg001.ts' for reading",
          "[http @ 0x57] Opening 'http://h/seg002.ts' for reading"},
         {-1, false, -1, -1, false, 0, "HTTP error 503 Service Unavailable", -1}},
        {"opened again and failed again: one gap; another segment's failure stays counted",
         {"[hls @ 0x55] Opening 'http://h/seg001.ts' for reading",
          "[hls @ 0x55] Failed to open segment 1 of playlist 0",
          "[hls @ 0x55] Opening 'http://h/seg001.ts' for reading",
          "[hls @ 0x55] Failed to open segment 1 of playlist 0",
          "[hls @ 0x55] Opening 'http://h/seg004.ts' for reading",
          "[hls @ 0x55] Failed to open segment 4 of playlist 0",
          "[hls @ 0x55] Opening 'http://h/seg005.ts' for reading"},
         {-1, false, -1, -1, false, 2, "", -1}},
        {"a transfer cut short is a damaged segment",
         {"[http @ 0x55] Stream ends prematurely at 9212, should be 18424",
          "[mpegts @ 0x56] Packet corrupt (stream = 0, dts = 360000).",
          "[http @ 0x55] Stream ends prematurely at 100, should be 200"},
         {-1, false, -1, -1, false, 2, "", -1}},
        {"an output that can't be written",
         {"/root/x/output.mp4: Permission denied"},
         {-1, false, -1, -1, false, 0, "Permission denied", -1}},
        {"only the first input's duration counts; longer input times cap at 100%",
         {"  Duration: 00:00:02.00, start: 0, bitrate: N/A",
          "  Duration: 00:09:00.00, start: 0, bitrate: N/A",
          "frame=  60 fps=0.0 q=-1.0 size=  1kB time=00:00:02.40 bitrate=N/A speed=2x"},
         {2000, false, 2400, 1024, false, 0, "", 100}},
        {"negative start time",
         {"  Duration: 00:00:02.00, start: 0, bitrate: N/A",
          "frame=   1 fps=0.0 q=-1.0 size=  0kB time=-00:00:00.02 bitrate=N/A speed=N/A"},
         {2000, false, 0, 0, false, 0, "", 0}},
    };
    // Each case gets a fresh reader, since a reader keeps duration, size and the missing count
    // from line to line. In the skipping case the two skip lines add 3 and 2, and segment 12
    // counts once for each of playlists 1 and 0, giving 7. A segment that is opened again after
    // failing drops its gap only if it does not fail again.
    for (const auto& c : cases) {
        TConverterOutput reader;
        for (const QString& line : c.lines)
            reader.Feed(line);
        ExpectState(reader, c.expected, c.what);
    }
}

// Builds a state with a length, progress, one gap and a cause, then feeds lines that resemble
// known ones but must not match. These include progress lines with no time= field or with trailing
// words, a key that only starts with "frame", a second Duration, the same failed segment again,
// zero or wordy skip counts, and bytes that are not text.
TEST(ConverterOutput, UnknownLinesChangeNothing) {
    TConverterOutput reader;
    reader.Feed(u"  Duration: 00:00:10.00, start: 0, bitrate: N/A");
    reader.Feed(u"frame=  50 fps=0.0 q=-1.0 size=  64kB time=00:00:02.00 bitrate=N/A speed=2x");
    reader.Feed(u"[hls @ 0x1] Failed to open segment 1 of playlist 0");
    reader.Feed(u"[http @ 0x1] HTTP error 404 Not Found");
    // A percent of 20 is 2 s of the 10 s length, and 64 kB is 65,536 bytes.
    const Expected before{10000, false, 2000, 64 * 1024, false, 1, "HTTP error 404 Not Found", 20};
    ExpectState(reader, before, "set up");
    const QStringList unknown{
        "",
        "Press [q] to stop, [?] for help",
        "[hls @ 0x1] Opening 'http://h/a.ts?time=00:00:09.00&size=9kB&speed=9x' for reading",
        "frame=  60 fps=0.0 q=-1.0 size=  99kB bitrate=N/A speed=9x", // no time=
        "framework=1 time=00:00:09.00",                               // not a progress key
        "frame=  60 fps=0.0 q=-1.0 size=  99kB time=00:00:09.00 and some words",
        "  Duration: garbage, start: 0",
        "  Duration: 00:00:09.00, start: 0, bitrate: N/A",    // a second input's
        "[hls @ 0x1] Failed to open segment 1 of playlist 0", // the same segment again
        "[hls @ 0x1] skipping 0 segments ahead, expired from playlists",
        "[hls @ 0x1] skipping many segments ahead, expired from playlists",
        "Conversion failed!",
        "[hls @ 0x1] Skip ('#EXT-X-VERSION:3')",
        "http://h/x.m3u8: corrupt input packet in stream 0",
        "[tls @ 0x1",
        "\xef\xbf\xbd\t\r",
    };
    // The state is checked after every single line, so the failure names the line that changed it.
    for (const QString& line : unknown) {
        reader.Feed(line);
        ExpectState(reader, before, "after: " + line.toStdString());
    }
}

TEST(ConverterOutput, ProgressTexts) {
    using namespace progresstext;
    // Sizes use 1000-based units with about three significant figures: 12,345 bytes gives 12 kB
    // and 12,400,000 gives 12.4 MB. Clock shows minutes and seconds, adding hours past an hour or
    // when asked for.
    EXPECT_EQ(Size(0), "0 B");
    EXPECT_EQ(Size(999), "999 B");
    EXPECT_EQ(Size(12345), "12 kB");
    EXPECT_EQ(Size(12'400'000), "12.4 MB");
    EXPECT_EQ(Size(1'234'567'890), "1.23 GB");
    EXPECT_EQ(Clock(37), "0:37");
    EXPECT_EQ(Clock(751, true), "0:12:31");
    EXPECT_EQ(Clock(3600 + 62), "1:01:02");

    TConverterOutput r;
    // With nothing read yet, the text is the starting one even after 1000 ms.
    EXPECT_EQ(Running(r, 1000, 0), "starting\u2026");
    r.Feed(u"  Duration: 00:01:40.00, start: 0, bitrate: N/A");
    EXPECT_EQ(Running(r, 0, 0), "0%") << "known length, nothing written yet";
    r.Feed(u"frame= 1 fps=0 q=-1.0 size=   12110kB time=00:00:42.00 bitrate=N/A speed=1.5x");
    // 42 of 100 s; 12,400,640 bytes in 4 s; 58 s left at 1.5x is 38.7 s.
    EXPECT_EQ(Running(r, 4000, 0), "42% \u00b7 12.4 MB \u00b7 3.1 MB/s \u00b7 0:39 left");
    // With 20,000,000 bytes on disk the larger figure is used, so 20.0 MB over 4 s gives 5.0 MB/s.
    // Time left still comes from the converter's time and speed.
    EXPECT_EQ(Running(r, 4000, 20'000'000), "42% \u00b7 20.0 MB \u00b7 5.0 MB/s \u00b7 0:39 left")
        << "the file on disk when it is ahead of the converter's count";
    // ffmpeg 5.1 writing an MP4: 0 kB and a 48-byte file until it ends. No size, no rate.
    TConverterOutput held;
    held.Feed(u"  Duration: 00:01:40.00, start: 0, bitrate: N/A");
    held.Feed(
        u"frame= 1 fps=0 q=-1.0 size=       0kB time=00:00:42.00 bitrate=0.1kbits/s speed=2x");
    // Time left is 58 s at 2x, so 29 s. Below 1000 bytes on disk the size and rate stay hidden. At
    // 1000 bytes they show as 1 kB and 1000 / 4 s = 250 B/s.
    EXPECT_EQ(Running(held, 4000, 48), "42% \u00b7 0:29 left");
    EXPECT_EQ(Running(held, 4000, 999), "42% \u00b7 0:29 left");
    EXPECT_EQ(Running(held, 4000, 1000), "42% \u00b7 1 kB \u00b7 250 B/s \u00b7 0:29 left");
    // Stopped gives the percentage reached and the bytes kept, and says "nothing kept" at zero.
    EXPECT_EQ(Stopped(r, 4'600'000), "stopped at 42% \u00b7 4.6 MB kept");
    EXPECT_EQ(Stopped(r, 0), "stopped at 42% \u00b7 nothing kept");

    TConverterOutput live;
    live.Feed(u"  Duration: N/A, start: 1.400000, bitrate: N/A");
    live.Feed(u"frame= 1 fps=0 q=-1.0 size=  117188kB time=00:12:31.50 bitrate=N/A speed=1x");
    // A live input shows the recorded time with hours, plus the size, with no percentage or time
    // left. 117,188 kB is 120,000,512 bytes, shown as 120.0 MB.
    EXPECT_EQ(Running(live, 751000, 0), "live \u00b7 0:12:31 \u00b7 120.0 MB");
    EXPECT_EQ(Stopped(live, 120'000'000), "recorded 0:12:31 \u00b7 120.0 MB kept");
    TConverterOutput liveHeld;
    liveHeld.Feed(u"  Duration: N/A, start: 1.400000, bitrate: N/A");
    liveHeld.Feed(u"frame= 1 fps=0 q=-1.0 size=  0kB time=00:00:07.03 bitrate=N/A speed=1x");
    // As in the held case above, the size is left out while the converter reports 0 kB.
    EXPECT_EQ(Running(liveHeld, 7000, 48), "live \u00b7 0:00:07");

    // 41,200 ms is shown as 0:41.
    EXPECT_EQ(Complete(12'400'000, 41'200), "12.4 MB in 0:41");
    // One missing segment is singular, and three take the plural.
    EXPECT_EQ(Incomplete(1, 12'100'000), "1 segment missing \u00b7 12.1 MB");
    EXPECT_EQ(Incomplete(3, 999), "3 segments missing \u00b7 999 B");
    EXPECT_EQ(Stalled(60), "no data for 60 s, stopped");
    // Without a reason line the exit code is shown, and a zero exit reads as "wrote no data". A
    // kept cause replaces both texts.
    EXPECT_EQ(Failed(TConverterOutput(), 1), "converter exited with code 1");
    EXPECT_EQ(Failed(TConverterOutput(), 0), "converter wrote no data");
    TConverterOutput refused;
    refused.Feed(u"http://127.0.0.1:1/index.m3u8: Connection refused");
    EXPECT_EQ(Failed(refused, 1), "Connection refused");
}

// The converter-output reader: any lines, as the runner may deliver them, leave it in a sound
// state. A line it reports as unknown changes nothing it knows, a known duration or live flag
// never changes, the count of missing segments never falls, and the progress texts build from
// whatever it holds.
//
// Input: lines separated by LF, in UTF-8 (invalid sequences become replacement characters).

#include "fuzzsupport.h"

#include "download/converteroutput.h"

#include <cstdint>

namespace {

struct TSnapshot {
    qint64 duration, time, size, missing;
    bool live, progress, final;
    double speed;
    QString cause;
    bool operator==(const TSnapshot&) const = default;
};

TSnapshot Take(const TConverterOutput& r) {
    return {r.DurationMs(),      r.TimeMs(), r.SizeBytes(),
            r.MissingSegments(), r.Live(),   r.HasProgress(),
            r.Final(),           r.Speed(),  r.Cause()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::TInput input(data, size);
    const QStringList lines = fuzzsupport::Utf8(input.Rest()).split(QLatin1Char('\n'));
    TConverterOutput reader;
    for (const QString& line : lines) {
        const TSnapshot before = Take(reader);
        const TConverterOutput::TLine kind = reader.Feed(line);
        const TSnapshot after = Take(reader);
        if (kind == TConverterOutput::TLine::Other)
            FUZZ_CHECK(before == after);
        if (before.duration >= 0 || before.live) {
            FUZZ_CHECK_EQ(after.duration, before.duration);
            FUZZ_CHECK_EQ(after.live, before.live);
        }
        // Only a segment opened again after its failure is taken off, one at a time.
        FUZZ_CHECK(after.missing >= before.missing || (kind == TConverterOutput::TLine::Missing &&
                                                       after.missing == before.missing - 1));
        FUZZ_CHECK(after.duration >= -1 && after.time >= -1 && after.size >= -1);
        FUZZ_CHECK(after.speed >= 0);
        FUZZ_CHECK(!(after.live && after.duration >= 0));
        const int percent = reader.Percent();
        FUZZ_CHECK(percent >= -1 && percent <= 100);
        FUZZ_CHECK(after.cause.size() <= 200);
        FUZZ_CHECK(!after.cause.contains(QLatin1Char('\n')));
        const QString running = progresstext::Running(reader, 1500, 4096);
        FUZZ_CHECK(!running.isEmpty() && !running.contains(QLatin1Char('\n')));
        FUZZ_CHECK(!progresstext::Stopped(reader, 0).isEmpty());
        FUZZ_CHECK(!progresstext::Failed(reader, 1).isEmpty());
    }
    return 0;
}

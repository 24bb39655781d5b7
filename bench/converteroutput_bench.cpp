// The converter-output reader's cost per line: the progress lines ffmpeg prints several times a
// second for as long as a run lasts (5.1 and 7.1 forms), a log line it does not know, and the
// running text built from what it holds (made four times a second).

#include "download/converteroutput.h"

#include <benchmark/benchmark.h>

namespace {

const QString kProgress51 = QStringLiteral(
    "frame=  150 fps= 37 q=-1.0 size=   12110kB time=00:00:42.03 bitrate= 170.5kbits/s "
    "speed= 1.5x    ");
const QString kProgress71 = QStringLiteral(
    "frame=  150 fps= 37 q=-1.0 size=   12110KiB time=00:00:42.03 bitrate= 170.5kbits/s "
    "speed=1.58e+03x elapsed=0:00:04.00    ");
const QString kOpening =
    QStringLiteral("[hls @ 0x561f39d3f880] Opening 'http://127.0.0.1:42329/seg002.ts' for reading");

void Feed(benchmark::State& state, const QString& line) {
    TConverterOutput reader;
    reader.Feed(u"  Duration: 10:00:00.00, start: 1.400000, bitrate: 0 kb/s");
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.Feed(line));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProgressLine51(benchmark::State& state) {
    Feed(state, kProgress51);
}
void BM_ProgressLine71(benchmark::State& state) {
    Feed(state, kProgress71);
}
void BM_UnknownLogLine(benchmark::State& state) {
    Feed(state, kOpening);
}

void BM_RunningText(benchmark::State& state) {
    TConverterOutput reader;
    reader.Feed(u"  Duration: 10:00:00.00, start: 1.400000, bitrate: 0 kb/s");
    reader.Feed(kProgress51);
    for (auto _ : state)
        benchmark::DoNotOptimize(progresstext::Running(reader, 4000, 12'400'000));
}

} // namespace

BENCHMARK(BM_ProgressLine51);
BENCHMARK(BM_ProgressLine71);
BENCHMARK(BM_UnknownLogLine);
BENCHMARK(BM_RunningText);
BENCHMARK_MAIN();

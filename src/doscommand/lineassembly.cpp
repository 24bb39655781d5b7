#include "doscommand/lineassembly.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t NUL = 0;
constexpr char16_t LF = 10;
constexpr char16_t CR = 13;

// The first position from AFrom on that holds a code unit at or below CR (line breaks and NUL
// are among them), or ASize: output is mostly ordinary characters, so they are skipped eight at
// a time where the processor allows.
qsizetype SkipOrdinary(const char16_t* AData, qsizetype AFrom, qsizetype ASize) {
    qsizetype i = AFrom;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi16(CR);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= ASize; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + i));
        // Subtracting CR with unsigned saturation leaves 0 exactly for the units at or below it.
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(units, cr), zero));
        if (mask != 0)
            return i + (__builtin_ctz(unsigned(mask)) >> 1);
    }
#endif
    while (i < ASize && AData[i] > CR)
        ++i;
    return i;
}

} // namespace

TLineAssembly::TLineAssembly(TLineSink& ASink, TOptions AOptions,
                             std::function<bool()> AStopRequested, std::function<void()> ANewOutput)
    : FSink(ASink), FOptions(AOptions), FStopRequested(std::move(AStopRequested)),
      FNewOutput(std::move(ANewOutput)) {}

void TLineAssembly::SetOutputLine(const QString& AText) {
    if (!FOptions.hasOutputLines)
        return;
    if (FPartialShown)
        FSink.OutputLinesReplace(AText);
    else
        FSink.OutputLinesAppend(AText);
}

void TLineAssembly::AddBatch(QStringView ABatch) {
    if (ABatch.isEmpty())
        return;
    const auto stopped = [this] { return FStopRequested && FStopRequested(); };

    QString line = FLast;
    bool lastWasCR = FLastWasCR;
    // Ordinary characters are copied into the line a run at a time rather than one by one.
    qsizetype runStart = 0;
    const qsizetype size = ABatch.size();
    const char16_t* const data = ABatch.utf16();
    for (qsizetype i = 0; i < size; ++i) {
        // Without a character handler, skip a run of ordinary characters at once: every code
        // unit above CR is one.
        if (!FOptions.hasOnNewChar) {
            i = SkipOrdinary(data, i, size);
            if (i == size)
                break;
        }
        const char16_t c = data[i];
        if (FOptions.hasOnNewChar) {
            if (stopped())
                return; // `last` keeps what is still undelivered, the CR memory its old value
            FSink.DoNewChar(QChar(c));
        }
        if (c != NUL && c != LF && c != CR)
            continue; // part of the current run
        if (i > runStart) {
            // A line that starts here gets a string of its own size.
            if (line.isEmpty())
                line = ABatch.sliced(runStart, i - runStart).toString();
            else
                line.append(ABatch.sliced(runStart, i - runStart));
            lastWasCR = false; // ordinary characters came after the CR
        }
        runStart = i + 1;
        if (c == NUL) {
            lastWasCR = false;
            continue;
        }
        if (c == LF && lastWasCR) {
            lastWasCR = false;
            continue;
        }
        lastWasCR = c == CR;
        if (stopped())
            return;
        if (FNewOutput)
            FNewOutput();
        FSink.DoLinesAdd(line);
        SetOutputLine(line);
        FPartialShown = false;
        if (FOptions.hasOnNewLine)
            FSink.DoNewLine(line, otEntireLine);
        line.clear();
        // The unfinished line carried in has been delivered whole: should a stop drop the rest
        // of this batch, the final flush must not deliver that fragment a second time.
        FLast.clear();
    }
    line.append(ABatch.mid(runStart));
    // The run after the last break also resets the CR memory when it is not empty.
    if (runStart < size)
        lastWasCR = false;
    if (stopped())
        return;

    FLast = line;
    FLastWasCR = lastWasCR;
    if (!FLast.isEmpty()) {
        SetOutputLine(FLast);
        if (FOptions.hasOnNewLine)
            FSink.DoNewLine(FLast, otBeginningOfLine);
        FPartialShown = true;
    }
}

void TLineAssembly::EchoInput(const QString& ASends) {
    const QString echoed = FLast + ASends;
    SetOutputLine(echoed);
    FPartialShown = false;
    if (FOptions.hasOnNewLine)
        FSink.DoNewLine(echoed, otEntireLine);
    FLast.clear();
}

void TLineAssembly::FinalFlush() {
    if (FLast.isEmpty())
        return;
    FSink.DoLinesAdd(FLast);
    SetOutputLine(FLast);
    FPartialShown = false;
    if (FOptions.hasOnNewLine)
        FSink.DoNewLine(FLast, otEntireLine);
    FLast.clear();
}

// The line assembly driven directly: batches in, deliveries out, in order.
#include "doscommand/lineassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shows control characters so that a failing comparison is readable.
std::string Show(const QString& text) {
    std::string out;
    for (QChar c : text) {
        // Only NUL, LF and CR are escaped, as \0, \n and \r; every other unit is turned into a
        // one-unit QString and converted with toStdString, so printable text reads as itself.
        switch (c.unicode()) {
        case 0:
            out += "\\0";
            break;
        case 10:
            out += "\\n";
            break;
        case 13:
            out += "\\r";
            break;
        default:
            out += QString(c).toStdString();
        }
    }
    return out;
}

// Records deliveries as "C:x" (character), "L:x" (Lines), "O+:x" / "O=:x" (OutputLines append /
// replace), "E:x" / "B:x" (OnNewLine, entire / beginning of line); and applies the two
// OutputLines updates to a list, as the main thread would.
class TRecorder final : public TLineSink {
public:
    // Holds every sink call in arrival order, as its prefix plus the shown text. The tests compare
    // the whole vector, so a delivery that is added, dropped or reordered fails.
    std::vector<std::string> log;
    QStringList outputLines;
    void DoNewChar(QChar c) override { log.push_back("C:" + Show(QString(c))); }
    void DoLinesAdd(const QString& s) override { log.push_back("L:" + Show(s)); }
    void OutputLinesAppend(const QString& s) override {
        log.push_back("O+:" + Show(s));
        outputLines.append(s);
    }
    void OutputLinesReplace(const QString& s) override {
        log.push_back("O=:" + Show(s));
        // Replace overwrites the last entry, so it relies on an Append having come before it in
        // the same run.
        outputLines[outputLines.size() - 1] = s;
    }
    void DoNewLine(const QString& s, TOutputType t) override {
        log.push_back((t == otEntireLine ? "E:" : "B:") + Show(s));
    }
};

using Log = std::vector<std::string>;

// In the expected logs below, the first field brings the C entries, the second the E and B
// entries, and the third the O+ and O= entries. L entries appear in every case, even with all
// three off.
constexpr TLineAssembly::TOptions LinesOnly{false, true, false};
constexpr TLineAssembly::TOptions Everything{true, true, true};

// outputLines is compared only when the options ask for OutputLines updates; the LinesOnly cases
// leave it at its empty default.
struct Case {
    const char* name;
    TLineAssembly::TOptions options;
    std::vector<QString> batches;
    Log expected;
    QStringList outputLines = {};
};

// Makes gtest print a failing case by its name rather than by the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Batches : public ::testing::TestWithParam<Case> {};

TEST_P(Batches, DeliverInOrder) {
    const Case& c = GetParam();
    TRecorder sink;
    // No stop check and no new-output callback, so every batch is delivered in full.
    TLineAssembly assembly(sink, c.options, nullptr, nullptr);
    for (const QString& batch : c.batches)
        assembly.AddBatch(batch);
    // Anything still unfinished comes out here as an entire line, as the UnfinishedTextAtEndOfRun
    // case expects.
    assembly.FinalFlush();
    EXPECT_EQ(sink.log, c.expected);
    if (c.options.hasOutputLines) {
        EXPECT_EQ(sink.outputLines, c.outputLines);
    }
}

// Built from a QChar because a C string literal would end at the NUL and give an empty string.
const QString NUL(QChar(0));

// In ProgressLineWithCr, "20%" is still unfinished when the first batch ends, so it is appended
// (O+) and announced as a beginning (B). The CR in the next batch completes it, which turns the
// append into a replace (O=) and the B into an E. The lambda names each instance after its case,
// so names must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    LineAssembly, Batches,
    ::testing::Values(
        Case{"UnfinishedLineCompletedLater",
             Everything,
             {"abc", "def\n"},
             {"C:a", "C:b", "C:c", "O+:abc", "B:abc", "C:d", "C:e", "C:f", "C:\\n", "L:abcdef",
              "O=:abcdef", "E:abcdef"},
             {"abcdef"}},
        Case{"CrLfPairsInOneBatch",
             Everything,
             {"a\r\nb\r\n"},
             {"C:a", "C:\\r", "L:a", "O+:a", "E:a", "C:\\n", "C:b", "C:\\r", "L:b", "O+:b", "E:b",
              "C:\\n"},
             {"a", "b"}},
        Case{"LfCrIsTwoBreaks", LinesOnly, {"a\n\rb\n"}, {"L:a", "E:a", "L:", "E:", "L:b", "E:b"}},
        Case{"TwoLfMakeAnEmptyLine",
             LinesOnly,
             {"x\n\ny\n"},
             {"L:x", "E:x", "L:", "E:", "L:y", "E:y"}},
        Case{"NulGoesToCharsOnly",
             Everything,
             {"a" + NUL + "b\n"},
             {"C:a", "C:\\0", "C:b", "C:\\n", "L:ab", "O+:ab", "E:ab"},
             {"ab"}},
        Case{"NulBetweenCrAndLfSeparatesThem",
             LinesOnly,
             {"a\r" + NUL + "\n"},
             {"L:a", "E:a", "L:", "E:"}},
        Case{"CrAtEndOfBatchThenLfOpensTheNext",
             LinesOnly,
             {"a\r", "\nb\n"},
             {"L:a", "E:a", "L:b", "E:b"}},
        Case{"CrThenTextThenLfAcrossBatches",
             LinesOnly,
             {"a\r", "b", "\n"},
             {"L:a", "E:a", "B:b", "L:b", "E:b"}},
        Case{"CrTextLfInOneBatch", LinesOnly, {"a\rb\n"}, {"L:a", "E:a", "L:b", "E:b"}},
        Case{
            "TwoCrAcrossBatchesAreTwoBreaks", LinesOnly, {"a\r", "\r"}, {"L:a", "E:a", "L:", "E:"}},
        Case{"ProgressLineWithCr",
             Everything,
             {"10%\r20%", "\r"},
             {"C:1", "C:0", "C:%", "C:\\r", "L:10%", "O+:10%", "E:10%", "C:2", "C:0", "C:%",
              "O+:20%", "B:20%", "C:\\r", "L:20%", "O=:20%", "E:20%"},
             {"10%", "20%"}},
        Case{"UnfinishedTextAtEndOfRunIsFlushedAsEntireLine",
             {false, true, true},
             {"done\nrest"},
             {"L:done", "O+:done", "E:done", "O+:rest", "B:rest", "L:rest", "O=:rest", "E:rest"},
             {"done", "rest"}},
        Case{"UnfinishedLineGrowsOverBatches",
             {false, true, true},
             {"a", "b", "c\r\n"},
             {"O+:a", "B:a", "O=:ab", "B:ab", "L:abc", "O=:abc", "E:abc"},
             {"abc"}},
        Case{"NothingButLinesWithoutHandlers", {false, false, false}, {"a\nb"}, {"L:a", "L:b"}},
        Case{"EmptyBatchDeliversNothing", Everything, {"", ""}, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(LineAssembly, StopInTheMiddleOfABatchDropsItsRest) {
    for (const bool chars : {false, true}) {
        TRecorder sink;
        // The fourth argument is called once per completed line here. The first call counts this
        // down to 0 and sets stop, so the check after "prefix" sees it and drops "second" and
        // "third".
        int linesAllowed = 1;
        bool stop = false;
        TLineAssembly assembly(
            sink, {chars, true, false}, [&] { return stop; },
            [&] {
                if (--linesAllowed == 0)
                    stop = true; // the stop arrives while the first line is delivered
            });
        // "pre" has no break, so it stays pending. Whatever it delivers is cleared next, so the
        // expectation covers only the second batch.
        assembly.AddBatch(u"pre");
        sink.log.clear();
        assembly.AddBatch(u"fix\nsecond\nthird");
        assembly.FinalFlush();
        Log expected;
        if (chars)
            expected = {"C:f", "C:i", "C:x", "C:\\n"};
        // "pre" went out inside "prefix": the final flush has nothing left to deliver.
        expected.insert(expected.end(), {"L:prefix", "E:prefix"});
        EXPECT_EQ(sink.log, expected) << "with chars: " << chars;
        // The dropped "third" is not kept as an unfinished line either.
        EXPECT_EQ(assembly.Last(), "") << "with chars: " << chars;
    }
}

TEST(LineAssembly, StopBeforeAnyBreakOfABatchKeepsTheUnfinishedLine) {
    TRecorder sink;
    bool stop = false;
    TLineAssembly assembly(
        sink, {true, true, false}, [&] { return stop; }, nullptr);
    assembly.AddBatch(u"pre");
    stop = true;
    // With stop already set, none of this batch is taken. "pre" stays pending, and the final flush
    // delivers it as a complete line.
    assembly.AddBatch(u"fix\nmore");
    sink.log.clear();
    assembly.FinalFlush();
    // Nothing of the dropped batch; the line shown unfinished is completed once.
    EXPECT_EQ(sink.log, (Log{"L:pre", "E:pre"}));
}

TEST(LineAssembly, EchoOfSentLines) {
    TRecorder sink;
    int newOutput = 0;
    TLineAssembly assembly(sink, Everything, nullptr, [&] { ++newOutput; });

    // An echo goes only to OutputLines and OnNewLine as an entire line: no L entry and no C
    // entries.
    assembly.EchoInput(QStringLiteral("yes\r\n"));
    EXPECT_EQ(sink.log, (Log{"O+:yes\\r\\n", "E:yes\\r\\n"}));

    // An unfinished prompt and the echoed answer become one entry, replacing the prompt's.
    assembly.AddBatch(u"name? ");
    sink.log.clear();
    assembly.EchoInput(QStringLiteral("bob\r\n"));
    // The unfinished prompt's entry is replaced (O=) with prompt plus answer instead of getting a
    // new entry of its own, and nothing is left pending afterwards.
    EXPECT_EQ(sink.log, (Log{"O=:name? bob\\r\\n", "E:name? bob\\r\\n"}));
    EXPECT_TRUE(assembly.Last().isEmpty());
    EXPECT_FALSE(assembly.PartialShown());
    EXPECT_EQ(sink.outputLines, (QStringList{"yes\r\n", "name? bob\r\n"}));
    EXPECT_EQ(newOutput, 0); // neither the echo nor an unfinished line restarts the silence count

    sink.log.clear();
    assembly.FinalFlush(); // nothing pending
    EXPECT_TRUE(sink.log.empty());
    assembly.AddBatch(u"a\rb\n\r\n");
    // The callback runs once per completed line: "a" ends at the CR, "b" at the LF, and an empty
    // line at the CR whose LF pairs with it, giving 3.
    EXPECT_EQ(newOutput, 3);
}

} // namespace

// Runs of ordinary characters are skipped in blocks: a break or NUL must be found wherever it
// falls in a block, and units above CR (including those with the top bit set, and the first
// one above CR) must never be taken for one.
TEST(LineAssembly, BreaksAreFoundAtEveryPositionAmongAnyOrdinaryUnits) {
    // All eight units are above CR: 0x000E is the first one above it, and the rest include units
    // with the top bit set. The units repeat in a cycle of eight, by i % 8.
    const char16_t ordinary[] = {u'a', 0x000E, 0x0080, 0x7FFF, 0x8000, 0xD800, 0xFFFF, 0x00FF};
    // Puts the break at each of the 40 positions, including the first and the last unit of the
    // batch.
    for (qsizetype at = 0; at < 40; ++at) {
        for (const char16_t brk : {char16_t(10), char16_t(13), char16_t(0)}) {
            QString batch;
            for (qsizetype i = 0; i < 40; ++i)
                batch.append(i == at ? QChar(brk) : QChar(ordinary[i % 8]));
            TRecorder sink;
            TLineAssembly assembly(sink, LinesOnly, nullptr, nullptr);
            assembly.AddBatch(batch);
            assembly.FinalFlush();
            const QString before = batch.left(at), after = batch.mid(at + 1);
            Log expected;
            // A NUL goes to the character deliveries only, so before and after join into one
            // unfinished line (B). The final flush then completes it as L and E. At position 39
            // after is empty, and the expected log is the same written with before alone.
            if (brk == 0) {
                expected = {"B:" + Show(before + after), "L:" + Show(before + after),
                            "E:" + Show(before + after)};
                if (after.isEmpty())
                    expected = {"B:" + Show(before), "L:" + Show(before), "E:" + Show(before)};
            } else {
                // A LF or CR ends the line at once, even an empty line when at is 0. The rest
                // stays unfinished (B) until the flush completes it.
                expected = {"L:" + Show(before), "E:" + Show(before)};
                if (!after.isEmpty())
                    expected.insert(expected.end(),
                                    {"B:" + Show(after), "L:" + Show(after), "E:" + Show(after)});
            }
            EXPECT_EQ(sink.log, expected) << "break " << int(brk) << " at " << at;
        }
    }
}

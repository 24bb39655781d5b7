// The log pane's bounds: the last lines of the run and one line counting the dropped ones.
#include "app/logpane.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

// One string per line of the pane, in order; the dropped-lines notice, when present, is the first.
QStringList Shown(const QPlainTextEdit& memo) {
    return memo.toPlainText().split(QLatin1Char('\n'));
}

TEST(BoundedLog, KeepsTheLastLinesAndCountsTheDroppedOnes) {
    QPlainTextEdit memo;
    TBoundedLog log(memo);
    // Exactly MaxLines lines fit without dropping any.
    for (int i = 0; i < TBoundedLog::MaxLines; ++i)
        log.Append(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(log.Dropped(), 0);
    QStringList shown = Shown(memo);
    ASSERT_EQ(shown.size(), TBoundedLog::MaxLines);
    EXPECT_EQ(shown.first(), "line 0");

    const int more = 5123;
    for (int i = TBoundedLog::MaxLines; i < TBoundedLog::MaxLines + more; ++i)
        log.Append(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(log.Dropped(), more);
    shown = Shown(memo);
    ASSERT_EQ(shown.size(), TBoundedLog::MaxLines + 1);
    EXPECT_EQ(shown.first(), TBoundedLog::DroppedLine(more));
    // The literal pins both the notice's wording and MaxLines at 20000.
    EXPECT_EQ(shown.first(), "[5123 earlier lines dropped: the log keeps the last 20000]");
    for (int i = 1; i < shown.size(); ++i)
        ASSERT_EQ(shown[i], QStringLiteral("line %1").arg(more + i - 1)) << i;
    EXPECT_FALSE(memo.document()->isUndoAvailable()) << "the pane keeps an undo history";

    // A new run starts afresh.
    log.Clear();
    log.Append(QStringLiteral("again"));
    EXPECT_EQ(log.Dropped(), 0);
    EXPECT_EQ(memo.toPlainText(), "again");
}

TEST(BoundedLog, LongLinesAreCutAndCountAgainstTheCharacterBound) {
    QPlainTextEdit memo;
    TBoundedLog log(memo);
    // 2 << 20 is 2,097,152 characters; only the first MaxLineCharacters are shown, followed by a
    // note counting the rest.
    const QString huge(2 << 20, QLatin1Char('L'));
    log.Append(huge);
    QStringList shown = Shown(memo);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].left(TBoundedLog::MaxLineCharacters),
              huge.left(TBoundedLog::MaxLineCharacters));
    EXPECT_TRUE(shown[0].endsWith(QStringLiteral(" … [%1 more characters not shown]")
                                      .arg(huge.size() - TBoundedLog::MaxLineCharacters)));

    // Lines of the longest length shown: fewer than MaxLines fit.
    const QString longest(TBoundedLog::MaxLineCharacters, QLatin1Char('x'));
    const int count = 1100;
    for (int i = 0; i < count; ++i)
        log.Append(longest);
    shown = Shown(memo);
    qsizetype characters = 0;
    for (int i = 1; i < shown.size(); ++i)
        characters += shown[i].size();
    EXPECT_LE(characters, TBoundedLog::MaxCharacters);
    // Lines are dropped by total characters here: the kept text may not exceed MaxCharacters, and
    // it must fill all but about one line of it.
    EXPECT_GT(characters, TBoundedLog::MaxCharacters - TBoundedLog::MaxLineCharacters - 100);
    EXPECT_EQ(shown.first(), TBoundedLog::DroppedLine(log.Dropped()));
    // Kept plus dropped lines equals every line appended: the 1100 long ones plus the huge line
    // from before.
    EXPECT_EQ(shown.size() - 1 + log.Dropped(), count + 1);
}

} // namespace

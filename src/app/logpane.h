#pragma once

#include <QString>

#include <deque>

class QPlainTextEdit;

// The log pane's text, kept within bounds for a run of any length: a ten-hour live recording
// (about two lines a second) or a converter that floods its output would otherwise grow the
// pane, at about 1.1 kB a line, for as long as the run lasts. The pane keeps the last MaxLines
// lines (fewer when they are long: at most MaxCharacters characters in all, every line but the
// newest) and, above them, one line that says how many earlier lines were dropped. A line longer
// than MaxLineCharacters is shown cut, saying how much was left out. What the runner keeps of a
// run (TDosCommand::Lines) is not touched. Main thread only.
class TBoundedLog {
public:
    static constexpr int MaxLines = 20000;
    static constexpr qsizetype MaxCharacters = qsizetype(4) << 20;
    static constexpr qsizetype MaxLineCharacters = 4096;

    explicit TBoundedLog(QPlainTextEdit& memo);

    void Clear();
    void Append(const QString& line);

    // Lines dropped since the last Clear.
    qint64 Dropped() const { return FDropped; }
    // The first line of the pane once lines have been dropped.
    static QString DroppedLine(qint64 dropped);

private:
    void DropOldest();

    QPlainTextEdit& FMemo;
    // The lengths of the lines kept, oldest first, and their sum.
    std::deque<qsizetype> FLengths;
    qsizetype FCharacters = 0;
    qint64 FDropped = 0;
};

#include "app/logpane.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TBoundedLog::TBoundedLog(QPlainTextEdit& memo) : FMemo(memo) {
    // A read-only pane needs no undo history, which would keep every edit for the whole run.
    FMemo.setUndoRedoEnabled(false);
}

QString TBoundedLog::DroppedLine(qint64 dropped) {
    return QStringLiteral("[%1 earlier lines dropped: the log keeps the last %2]")
        .arg(dropped)
        .arg(MaxLines);
}

void TBoundedLog::Clear() {
    FMemo.clear();
    FLengths.clear();
    FCharacters = 0;
    FDropped = 0;
}

void TBoundedLog::Append(const QString& line) {
    QString shown = line;
    if (shown.size() > MaxLineCharacters) {
        shown.truncate(MaxLineCharacters);
        shown += QStringLiteral(" … [%1 more characters not shown]")
                     .arg(line.size() - MaxLineCharacters);
    }
    FMemo.appendPlainText(shown);
    FLengths.push_back(shown.size());
    FCharacters += shown.size();
    while (FLengths.size() > 1 &&
           (FLengths.size() > std::size_t(MaxLines) || FCharacters > MaxCharacters))
        DropOldest();
}

void TBoundedLog::DropOldest() {
    QTextDocument* const document = FMemo.document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (FDropped == 0) {
        // The oldest line becomes the line that counts the dropped ones.
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    } else {
        // The oldest kept line is the second block; the first is the count.
        const QTextBlock oldest = document->firstBlock().next();
        cursor.setPosition(oldest.position());
        cursor.setPosition(oldest.next().position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setPosition(0);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    ++FDropped;
    cursor.insertText(DroppedLine(FDropped));
    cursor.endEditBlock();
    FCharacters -= FLengths.front();
    FLengths.pop_front();
}

#pragma once

#include <QDialog>
#include <QPointer>

class QDialogButtonBox;
class QLabel;
class QPlainTextEdit;
class TDownloadList;

// "Request Headers": the headers an entry's requests carry, one "Name: value" per line, seen and
// changed. OK keeps the text as the entry's headers (unless a line can't be read, which is said
// and leaves the dialog open); Cancel keeps nothing. The entry is followed by position while the
// dialog is open. Main thread only; it deletes itself when it closes.
class TRequestHeadersForm : public QDialog {
    Q_OBJECT
public:
    TRequestHeadersForm(TDownloadList& list, int index, QWidget* parent = nullptr);

    // The entry the dialog edits; -1 once it has left the list.
    int EntryIndex() const { return FIndex; }

    void accept() override;

    QLabel* Label1 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QDialogButtonBox* Buttons = nullptr;

private:
    QPointer<TDownloadList> FList;
    int FIndex;
};

// "Request Headers..." for the entry at index: a new dialog, modal to parent's window, shown
// without waiting. nullptr, and nothing opened, when index names no entry.
TRequestHeadersForm* OpenRequestHeadersDialog(QWidget* parent, TDownloadList& list, int index);

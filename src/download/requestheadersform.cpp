/*
 * Shows the "Request Headers" dialog for one download entry. The constructor fills a plain-text
 * editor with the entry's headers as formatted text. accept parses that text back and stores it
 * only when every line parses and the entry is still listed. The dialog follows its entry by
 * position through removals from the list. OpenRequestHeadersDialog checks the index before
 * building the dialog.
 */
#include "download/requestheadersform.h"

#include "core/translate.h"
#include "download/dialogbuttons.h"
#include "download/downloadlist.h"
#include "download/requestheaders.h"
#include "platform/shell.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TRequestHeadersForm::TRequestHeadersForm(TDownloadList& list, int index, QWidget* parent)
    : QDialog(parent), FList(&list), FIndex(index) {
    setObjectName(QStringLiteral("FormRequestHeaders"));
    // The dialog frees itself once closed, so a pointer returned by OpenRequestHeadersDialog must
    // not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Translate(QStringLiteral("Request Headers")));
    resize(560, 280);

    auto* layout = new QVBoxLayout(this);
    Label1 = new QLabel(Translate(QStringLiteral("Headers sent with every request of this entry, "
                                                 "one Name: value per line:")),
                        this);
    Label1->setWordWrap(true);
    layout->addWidget(Label1);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlainText(TRequestHeaders::Format(list.Headers(index)));
    // The label names the editor for assistive technology.
    Label1->setBuddy(Memo1);
    layout->addWidget(Memo1, 1);
    Buttons = OkCancelButtons(*this);
    layout->addWidget(Buttons);
    // Rows removed from the list shift FIndex, so the dialog keeps pointing at the entry it was
    // opened for.
    connect(&list, &TDownloadList::removed, this, [this](int first, int count) {
        FIndex = TDownloadList::IndexAfterRemoval(FIndex, first, count);
    });
    Memo1->setFocus();
}

void TRequestHeadersForm::accept() {
    const TRequestHeaders::TParsed parsed = TRequestHeaders::Parse(Memo1->toPlainText());
    if (!parsed.errors.isEmpty()) {
        // The text stays as typed, for the user to mend.
        platform::ShowMessage(this, platform::TMsgIcon::Error, windowTitle(),
                              parsed.errors.join(QLatin1Char('\n')));
        return;
    }
    // Checked after parsing because the list (held through a QPointer) or the entry may have gone
    // while the dialog was open; then nothing is stored.
    if (!EntryStillListed(*this, FList, FIndex))
        return;
    FList->SetHeaders(FIndex, parsed.headers);
    QDialog::accept();
}

TRequestHeadersForm* OpenRequestHeadersDialog(QWidget* parent, TDownloadList& list, int index) {
    // An out-of-range index would make the constructor read headers of no entry.
    if (index < 0 || index >= list.Count())
        return nullptr;
    auto* dialog = new TRequestHeadersForm(list, index, parent);
    dialog->open();
    return dialog;
}

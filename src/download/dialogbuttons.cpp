/*
 * Builds the shared OK and Cancel box for the entry dialogs, and checks that a dialog's entry
 * position still exists in the download list before the dialog writes back.
 */
#include "download/dialogbuttons.h"

#include "core/translate.h"
#include "download/downloadlist.h"
#include "platform/shell.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

QDialogButtonBox* OkCancelButtons(QDialog& dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(Translate(QStringLiteral("OK")));
    buttons->button(QDialogButtonBox::Cancel)->setText(Translate(QStringLiteral("Cancel")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    return buttons;
}

bool EntryStillListed(QDialog& dialog, const TDownloadList* list, int index) {
    // A null list counts as gone, and so does any position at or beyond Count(): with 3 entries,
    // index 3 fails, so the error box shows and the dialog closes rejected.
    if (list && index >= 0 && index < list->Count())
        return true;
    platform::ShowMessage(&dialog, platform::TMsgIcon::Error, dialog.windowTitle(),
                          Translate(QStringLiteral("The entry is no longer in the list.")));
    dialog.reject();
    return false;
}

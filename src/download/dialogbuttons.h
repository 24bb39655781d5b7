#pragma once

class QDialog;
class QDialogButtonBox;
class TDownloadList;

// The entry dialogs' OK and Cancel, in the program's language, wired to the dialog's accept()
// and reject(). The box is the dialog's child; the caller places it in its layout.
QDialogButtonBox* OkCancelButtons(QDialog& dialog);

// Whether the entry at index is still in list (which may be gone too). When it is not, the
// user is told so and the dialog is rejected: what it held has nowhere to go.
bool EntryStillListed(QDialog& dialog, const TDownloadList* list, int index);

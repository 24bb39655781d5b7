#pragma once

class QDialog;
class QDialogButtonBox;

// The entry dialogs' OK and Cancel, in the program's language, wired to the dialog's accept()
// and reject(). The box is the dialog's child; the caller places it in its layout.
QDialogButtonBox* OkCancelButtons(QDialog& dialog);

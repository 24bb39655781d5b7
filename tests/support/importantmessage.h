#pragma once

#include <QPointer>

class QMessageBox;

namespace testsupport {

// The service's important message as the update check shows it: a non-modal warning box.
// Shows it and returns it once it is on the screen (null when it did not appear); Dismissed()
// tells whether it has been closed.
class TImportantMessage {
public:
    TImportantMessage();
    QMessageBox* Box() const { return FBox; }
    bool Dismissed() const { return FDismissed; }
    // Clicks OK as a user would, through the window system's path that a modal window filters,
    // and waits up to a second for the box to be dismissed.
    void ClickOk();

private:
    QPointer<QMessageBox> FBox;
    bool FDismissed = false;
};

} // namespace testsupport

/*
 * Shows the warning through the platform layer, finds the box among the top-level widgets and lets
 * a test click it as a user would; the callback handed to the platform records the dismissal in
 * FDismissed.
 */
#include "support/importantmessage.h"

#include "platform/shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

namespace testsupport {

TImportantMessage::TImportantMessage() {
    platform::ShowMessageNonModal(platform::TMsgIcon::Warning, QStringLiteral("IMPORTANT"),
                                  QStringLiteral("Read me"), [this] { FDismissed = true; });
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            FBox = box;
    }
    // A box not exposed in time is forgotten, so Box() reports null and ClickOk() does nothing.
    if (FBox && !QTest::qWaitForWindowExposed(FBox))
        FBox = nullptr;
}

void TImportantMessage::ClickOk() {
    if (!FBox)
        return;
    QAbstractButton* ok = FBox->button(QMessageBox::Ok);
    QTest::mouseClick(FBox->windowHandle(), Qt::LeftButton, {},
                      ok->mapTo(FBox.data(), ok->rect().center()));
    (void)QTest::qWaitFor([this] { return FDismissed; }, 1000);
}

} // namespace testsupport

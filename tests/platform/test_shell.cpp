/*
 * Tests the platform message boxes: the text given to ShowMessage and ShowMessageNonModal must
 * appear as plain text, clicking anywhere on it must open nothing, and a non-modal box left open
 * must not stop the program from quitting once its main window closes. UrlRecorder makes itself
 * the QDesktopServices handler for four schemes, so any link the box activates is recorded in
 * opened instead of reaching the desktop. OpenBox finds the visible box among the top-level
 * widgets, and ExpectLiteralAndInert checks the label inside it. For the modal call, the checks
 * are queued on a zero-delay timer so they run inside the box's own event loop.
 */
#include "platform/shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Stands in for the desktop's opener of the schemes a message could link to.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Handlers are set here and unset in the destructor, so the redirection lasts exactly as long
    // as the recorder and never points at a destroyed object.
    UrlRecorder() {
        for (const char* scheme : Schemes)
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "Open");
    }
    ~UrlRecorder() override {
        for (const char* scheme : Schemes)
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    // Every URL handed to Open, in order of arrival; the tests expect it to stay empty.
    QList<QUrl> opened;

public slots:
    // setUrlHandler reaches this method through the string "Open", so it has to stay a slot with
    // this name and signature.
    void Open(const QUrl& url) { opened.append(url); }

private:
    static constexpr const char* Schemes[] = {"file", "http", "https", "mailto"};
};

// Hidden boxes are skipped, so a box already dismissed earlier in the test is not returned; null
// means no box is showing.
QMessageBox* OpenBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Clicks the whole text of the box, point by point, as a user hunting for a link would.
void ClickAllOver(QLabel* label) {
    // The grid starts at 1 and steps by 3 pixels: a 300 by 60 label gets x = 1, 4, …, 298 and y =
    // 1, 4, …, 58, which is 100 × 20 = 2000 clicks.
    for (int y = 1; y < label->height(); y += 3) {
        for (int x = 1; x < label->width(); x += 3)
            QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(x, y));
    }
}

// Bold and anchor markup plus a bare '&': if the box treated this as rich text, the label's text
// or format would differ and the two anchors would be clickable.
const QString Markup =
    QStringLiteral("Service <b>moved</b>: read <a href=\"file:///etc/passwd\">this</a> & retry "
                   "<a href=\"http://127.0.0.1:9/\">here</a>");

// The ASSERT_ macros return only from this void helper, so each caller checks the box for null
// again before it accepts it.
void ExpectLiteralAndInert(QMessageBox* box, UrlRecorder& recorder) {
    ASSERT_NE(box, nullptr);
    // The label is found by its object name; if it is not there, the assertion below fails instead
    // of dereferencing null.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), Markup);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ClickAllOver(label);
    // On failure this prints the first URL that was opened; value(0) gives an empty QUrl instead
    // of reading out of range.
    EXPECT_TRUE(recorder.opened.isEmpty()) << recorder.opened.value(0).toString().toStdString();
}

TEST(ShellMessages, MarkupReachesEveryBoxLiterallyAndOpensNothing) {
    UrlRecorder recorder;
    {
        SCOPED_TRACE("modal");
        // ShowMessage does not return until the box is dismissed, so the checks are queued to run
        // once its loop starts, and accepting the box is what lets the call return.
        QTimer::singleShot(0, [&recorder] {
            QMessageBox* box = OpenBox();
            ExpectLiteralAndInert(box, recorder);
            if (box)
                box->accept();
        });
        platform::ShowMessage(nullptr, platform::TMsgIcon::Warning, QStringLiteral("IMPORTANT"),
                              Markup);
    }
    {
        SCOPED_TRACE("non-modal");
        bool dismissed = false;
        // The non-modal call returns at once with the box already showing; the callback records
        // that the box was closed.
        platform::ShowMessageNonModal(platform::TMsgIcon::Warning, QStringLiteral("IMPORTANT"),
                                      Markup, [&dismissed] { dismissed = true; });
        QMessageBox* box = OpenBox();
        ExpectLiteralAndInert(box, recorder);
        if (box)
            box->accept();
        // The dismissal callback runs through the event loop, so qWaitFor keeps processing events
        // for up to 2 seconds while waiting for it.
        EXPECT_TRUE(QTest::qWaitFor([&dismissed] { return dismissed; }, 2000));
    }
}

TEST(ShellMessages, NonModalBoxDoesNotKeepTheProgramRunning) {
    QWidget mainWindow;
    mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow));
    bool dismissed = false;
    platform::ShowMessageNonModal(platform::TMsgIcon::Warning, QStringLiteral("IMPORTANT"),
                                  QStringLiteral("Read me"), [&dismissed] { dismissed = true; });
    ASSERT_NE(OpenBox(), nullptr);

    // The user closes the main window and leaves the box alone.
    QTimer::singleShot(50, &mainWindow, &QWidget::close);
    // If the open box kept exec running after the window closed, the 3-second watchdog ends the
    // loop with code 1 and sets stillRunning.
    bool stillRunning = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&stillRunning] {
        stillRunning = true;
        QCoreApplication::exit(1);
    });
    watchdog.start(3000);
    QApplication::exec();
    watchdog.stop();
    EXPECT_FALSE(stillRunning) << "the message box kept the program running";

    // The box left open is closed here so that its callback runs and no window outlives the test.
    if (QMessageBox* box = OpenBox())
        box->close();
    EXPECT_TRUE(QTest::qWaitFor([&dismissed] { return dismissed; }, 2000));
}

} // namespace

#include "test_shell.moc"

/*
 * Drives the feedback window through Qt Test and checks its fixed layout, texts and fonts, the two
 * choice panels that switch but never clear, the memo and e-mail length limits, Enter and Escape
 * handling, and modal opening through ShowFeedbackForm. Each fixture test opens a fresh window
 * with Open and finds controls by object name through Child. A QPointer shows when the window has
 * deleted itself. TearDown closes any window still open, flushes deferred deletes and clears the
 * translation table, so nothing carries over into the next test.
 */
#include "core/identity.h"
#include "core/translate.h"
#include "support/importantmessage.h"
#include "support/shellrecorder.h"
#include "webservice/feedback.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Sets the global product name, caption and version that the window title is built from, so the
// expected title strings below are fixed.
void SetIdentity() {
    ProductName = QStringLiteral("Velmora");
    CaptionText = QStringLiteral("QUENTAR - Velmora");
    VersionText = QStringLiteral("1.3");
}

// Runs the deletions that closed windows asked for.
void RunDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fixture for tests that each open one feedback window; SetUp fixes the identity globals before
// any window reads them.
class FeedbackForm : public ::testing::Test {
protected:
    void SetUp() override { SetIdentity(); }
    // Close comes first because it only asks for deletion; the flush that follows frees the window
    // before the next test. Resetting the table undoes what the translation test installs.
    void TearDown() override {
        if (form)
            form->close();
        RunDeferredDeletes();
        SetTranslationTableForTests(QString(), QStringList());
    }

    // The window frees itself when it closes; TearDown closes it if a test did not.
    void Open() {
        form = new TFeedbackForm;
        form->show();
        // Waiting for exposure lets the geometry, painting and focus checks see the window as
        // actually shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    }

    // Searches every descendant of the window for the object name. A missing control is reported
    // by name as a non-fatal failure, and null is returned to the caller.
    template <class T> T* Child(const char* name) {
        T* child = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    feedback::TChoicePanel* Panel(const char* name) { return Child<feedback::TChoicePanel>(name); }
    QPlainTextEdit* Memo() { return Child<QPlainTextEdit>("Memo1"); }
    QLineEdit* Email() { return Child<QLineEdit>("Edit1"); }
    QPushButton* Send() { return Child<QPushButton>("BitBtn1"); }

    // Collects the beeps and messages the window produces, which the tests count to see whether
    // anything was sent or shown.
    testsupport::ShellRecorder shell;
    // Turns null by itself once the window is deleted, which is how the tests see that closing
    // freed it.
    QPointer<TFeedbackForm> form;
};

TEST_F(FeedbackForm, LayoutTextsAndFonts) {
    Open();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Velmora feedback"));
    // Size, minimum and maximum are all equal, so the window cannot be resized.
    EXPECT_EQ(form->size(), QSize(525, 326));
    EXPECT_EQ(form->minimumSize(), QSize(525, 326));
    EXPECT_EQ(form->maximumSize(), QSize(525, 326));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint));
    EXPECT_TRUE(form->testAttribute(Qt::WA_DeleteOnClose));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The frame centre may be at most 40 pixels away from the centre of the available screen area,
    // counting horizontal plus vertical distance, to allow for frame and rounding.
    EXPECT_LE((form->frameGeometry().center() - screen.center()).manhattanLength(), 40);

    EXPECT_EQ(form->font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(form->font().pixelSize(), 11);

    // The top strip, 46 pixels high, holds the two choice panels side by side: 3 + 257 = 260, a
    // 6-pixel gap to 266, then 266 + 256 = 522, leaving a 3-pixel margin to 525.
    EXPECT_EQ(Child<QWidget>("Panel3")->geometry(), QRect(0, 0, 525, 46));
    EXPECT_EQ(Panel("Panel4")->geometry(), QRect(3, 3, 257, 40));
    EXPECT_EQ(Panel("Panel5")->geometry(), QRect(266, 3, 256, 40));
    // The two bottom strips stack exactly to the window height: 256 + 30 = 286 and 286 + 40 = 326.
    EXPECT_EQ(Child<QWidget>("Panel1")->geometry(), QRect(0, 256, 525, 30));
    EXPECT_EQ(Child<QWidget>("Panel2")->geometry(), QRect(0, 286, 525, 40));
    // The Send button is right-aligned with a 3-pixel margin: x = 525 − 3 − 180 = 342.
    EXPECT_EQ(Send()->geometry(), QRect(525 - 3 - 180, 3, 180, 34));
    // bottom() is the last pixel row, so adding one gives the memo's lower edge, 3 pixels above
    // Panel1 at y = 256.
    EXPECT_EQ(Memo()->geometry().bottom() + 1, 256 - 3);
    EXPECT_EQ(Email()->geometry().height(), 24);

    // One row per label: the name it is looked up by, its expected text, pixel size and boldness.
    struct Text {
        const char* name;
        const char* text;
        int pixelSize;
        bool bold;
    };
    for (const Text& t : {Text{"Label1", "We would really appreciate your feedback.", 16, false},
                          Text{"Label2", "What did you like or dislike?", 13, true},
                          Text{"Label3", "Include my e-mail:", 13, false}}) {
        QLabel* label = Child<QLabel>(t.name);
        EXPECT_EQ(label->text(), QLatin1String(t.text));
        EXPECT_EQ(label->font().pixelSize(), t.pixelSize) << t.name;
        EXPECT_EQ(label->font().bold(), t.bold) << t.name;
    }
    EXPECT_EQ(Panel("Panel4")->Caption(), QStringLiteral("I like it!"));
    EXPECT_EQ(Panel("Panel5")->Caption(), QStringLiteral("I dislike it!"));
    EXPECT_EQ(Panel("Panel4")->font().pixelSize(), 16);
    EXPECT_EQ(Send()->text(), QStringLiteral("Send"));
    EXPECT_TRUE(Send()->font().bold());
    EXPECT_EQ(Send()->font().pixelSize(), 13);
    EXPECT_EQ(Memo()->font().pixelSize(), 13);
    EXPECT_EQ(Email()->font().pixelSize(), 13);
    EXPECT_EQ(Memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Memo()->lineWrapMode(), QPlainTextEdit::WidgetWidth);

    for (const char* name : {"Image1", "Image2"}) {
        QLabel* image = Child<QLabel>(name);
        EXPECT_EQ(image->size(), QSize(32, 32)) << name;
        EXPECT_FALSE(image->pixmap().isNull()) << name;
    }
    // The Send button's picture is a separate child label; y = 9 centres 16 pixels in the 34-pixel
    // button, since (34 − 16) / 2 = 9.
    QLabel* glyph = Child<QLabel>("BitBtn1Glyph");
    EXPECT_EQ(glyph->geometry(), QRect(3, 9, 16, 16));
    EXPECT_FALSE(glyph->pixmap().isNull());
    EXPECT_EQ(glyph->pixmap().size(), QSize(16, 16));

    // Focus is checked only once the window is active, because the application reports no focus
    // widget for an inactive window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    EXPECT_EQ(QApplication::focusWidget(), Memo());
}

// Each table entry gives the English text in braces followed by what is shown instead. Every
// caption, label and button text must come out replaced.
TEST_F(FeedbackForm, EveryTextPassesThroughTranslate) {
    SetTranslationTableForTests(QStringLiteral("de"),
                                {QStringLiteral("{feedback}R\u00fcckmeldung"),
                                 QStringLiteral("{We would really "
                                                "appreciate your "
                                                "feedback.}L1"),
                                 QStringLiteral("{What did you like or dislike?}L2"),
                                 QStringLiteral("{Include my e-mail:}L3"),
                                 QStringLiteral("{Send}Senden"),
                                 QStringLiteral("{I like it!}Gef\u00e4llt mir!"),
                                 QStringLiteral("{I dislike it!}Gef\u00e4llt mir nicht!")});
    Open();
    // Only the word after the product name is translated; the product name itself stays as set.
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Velmora R\u00fcckmeldung"));
    EXPECT_EQ(Child<QLabel>("Label1")->text(), QStringLiteral("L1"));
    EXPECT_EQ(Child<QLabel>("Label2")->text(), QStringLiteral("L2"));
    EXPECT_EQ(Child<QLabel>("Label3")->text(), QStringLiteral("L3"));
    EXPECT_EQ(Send()->text(), QStringLiteral("Senden"));
    EXPECT_EQ(Panel("Panel4")->Caption(), QStringLiteral("Gef\u00e4llt mir!"));
    EXPECT_EQ(Panel("Panel5")->Caption(), QStringLiteral("Gef\u00e4llt mir nicht!"));
}

// The colours a panel shows, read back from what it paints.
QColor PaintedBackground(QWidget* panel) {
    // Right of the caption and the picture, inside the bevel.
    return panel->grab().toImage().pixelColor(panel->width() - 8, panel->height() / 2);
}

// Checks a panel's state four ways: Chosen(), the palette roles against the application's
// Highlight/Button and HighlightedText/WindowText, the sunken or raised bevel, and the colour
// actually painted.
void ExpectLook(feedback::TChoicePanel* panel, bool chosen) {
    const QPalette system = QApplication::palette();
    const QColor background = system.color(chosen ? QPalette::Highlight : QPalette::Button);
    const QColor text = system.color(chosen ? QPalette::HighlightedText : QPalette::WindowText);
    EXPECT_EQ(panel->Chosen(), chosen) << qPrintable(panel->objectName());
    EXPECT_EQ(panel->palette().color(QPalette::Window), background);
    EXPECT_EQ(panel->palette().color(QPalette::WindowText), text);
    EXPECT_EQ(panel->frameShadow(), chosen ? QFrame::Sunken : QFrame::Raised);
    EXPECT_EQ(PaintedBackground(panel), background) << qPrintable(panel->objectName());
}

// Clicking one panel, or the picture on it, chooses that panel and unchooses the other. Clicking
// the chosen panel again keeps it chosen, so there is no way back to no choice.
TEST_F(FeedbackForm, ChoosingSwitchesButNeverClears) {
    Open();
    feedback::TChoicePanel* like = Panel("Panel4");
    feedback::TChoicePanel* dislike = Panel("Panel5");
    // If the style gave both roles the same colour, the look checks could not tell chosen from
    // unchosen.
    ASSERT_NE(QApplication::palette().color(QPalette::Highlight),
              QApplication::palette().color(QPalette::Button));
    EXPECT_EQ(like->cursor().shape(), Qt::PointingHandCursor);
    ExpectLook(like, false);
    ExpectLook(dislike, false);

    QTest::mouseClick(like, Qt::LeftButton);
    ExpectLook(like, true);
    ExpectLook(dislike, false);

    // A click on the picture counts as a click on its panel.
    QTest::mouseClick(Child<QLabel>("Image2"), Qt::LeftButton);
    ExpectLook(like, false);
    ExpectLook(dislike, true);

    // The second click on the already chosen panel must not toggle it off.
    QTest::mouseClick(dislike, Qt::LeftButton);
    ExpectLook(dislike, true);
    ExpectLook(like, false);

    QTest::mouseClick(Child<QLabel>("Image1"), Qt::LeftButton);
    ExpectLook(like, true);
    ExpectLook(dislike, false);

    // A new system palette is taken up at once.
    const QPalette saved = QApplication::palette();
    QPalette changed = saved;
    changed.setColor(QPalette::Highlight, QColor(12, 34, 56));
    changed.setColor(QPalette::Button, QColor(200, 190, 180));
    // processEvents delivers the palette change to the panels before they are checked. The saved
    // palette is restored afterwards so later tests see the original colours.
    QApplication::setPalette(changed);
    QCoreApplication::processEvents();
    ExpectLook(like, true);
    ExpectLook(dislike, false);
    QApplication::setPalette(saved);
}

// Length is counted as it would be sent, with each line break as two characters, and is capped at
// MemoMaxLength whether text is typed, pasted or set.
TEST_F(FeedbackForm, MemoHoldsAtMostTenThousandCharactersCountingLineBreaksAsTwo) {
    Open();
    QPlainTextEdit* memo = Memo();
    memo->setFocus();

    // 1 666 lines of "abcd" and CR LF make 9 996; the next "abcd" fills the memo exactly and
    // its line break no longer fits.
    QString lines;
    // Each "abcd\r\n" counts 6, so 2000 lines are far more than fits; only a prefix survives.
    for (int i = 0; i < 2000; ++i)
        lines += QStringLiteral("abcd\r\n");
    QGuiApplication::clipboard()->setText(lines);
    memo->paste();
    // The pasted CR LF pairs are stored as single \n, yet MemoLength counts each as two: 1666 × 6
    // + 4 = 10 000.
    QString expected = QStringLiteral("abcd\n").repeated(1666) + QStringLiteral("abcd");
    EXPECT_EQ(memo->toPlainText(), expected);
    EXPECT_EQ(feedback::MemoLength(memo->toPlainText()), feedback::MemoMaxLength);

    // Full: neither a letter nor a line break gets in, by typing or pasting.
    QTest::keyClicks(memo, QStringLiteral("x"));
    // Return would add a break worth two characters to a full memo, so it is refused like the
    // letter.
    QTest::keyClick(memo, Qt::Key_Return);
    QGuiApplication::clipboard()->setText(QStringLiteral("more"));
    memo->paste();
    EXPECT_EQ(memo->toPlainText(), expected);

    // One character of room: a letter fits, a line break (two) does not.
    QTest::keyClick(memo, Qt::Key_Backspace);
    QTest::keyClick(memo, Qt::Key_Return);
    // After Backspace the length is 9 999: Return needs 2 and is refused, "y" brings it to 10 000
    // and "z" no longer fits.
    QTest::keyClicks(memo, QStringLiteral("yz"));
    expected.chop(1);
    expected += QLatin1Char('y');
    EXPECT_EQ(memo->toPlainText(), expected);

    // Typing over a selection replaces it, as the length does not grow.
    QTest::keyClick(memo, Qt::Key_Left, Qt::ShiftModifier);
    // Shift+Left selects the "y", and Q replaces it, leaving the length at 10 000.
    QTest::keyClicks(memo, QStringLiteral("Q"));
    expected.chop(1);
    expected += QLatin1Char('Q');
    EXPECT_EQ(memo->toPlainText(), expected);

    // Text that gets in another way is cut back too: just before the cursor, where it went,
    // and off the end when the cursor stands at the start.
    memo->setPlainText(QStringLiteral("hello"));
    QTextCursor cursor = memo->textCursor();
    cursor.setPosition(2);
    memo->setTextCursor(cursor);
    // 5 + 10 000 = 10 005, so the 5 extra characters are cut just before the cursor: "he", 9 995
    // x, "llo".
    memo->insertPlainText(QString(10000, QLatin1Char('x')));
    EXPECT_EQ(memo->toPlainText(),
              QStringLiteral("he") + QString(9995, QLatin1Char('x')) + QStringLiteral("llo"));
    // setPlainText leaves the cursor at the start, so the 10 surplus characters are cut off the
    // end instead.
    memo->setPlainText(QString(10010, QLatin1Char('m')));
    EXPECT_EQ(memo->toPlainText(), QString(10000, QLatin1Char('m')));
}

TEST_F(FeedbackForm, EmailFieldHoldsAtMostHundredCharacters) {
    Open();
    QLineEdit* email = Email();
    email->setFocus();
    // Pasting 150 characters keeps the first 100; further typing adds nothing.
    QGuiApplication::clipboard()->setText(QString(150, QLatin1Char('e')));
    email->paste();
    EXPECT_EQ(email->text(), QString(100, QLatin1Char('e')));
    QTest::keyClicks(email, QStringLiteral("more"));
    EXPECT_EQ(email->text().size(), 100);
}

TEST_F(FeedbackForm, EnterSendsExceptInsideTheMemo) {
    Open();
    // Send is the default button, which is what lets Enter outside the memo press it.
    EXPECT_TRUE(Send()->isDefault());

    // Inside the memo Enter is a line break; nothing is sent.
    QTest::keyClick(Memo(), Qt::Key_Return);
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("\n"));
    EXPECT_EQ(shell.beeps, 0);

    // In the e-mail field Enter presses Send: with nothing to send that is the beep.
    Email()->setFocus();
    // With no choice and an empty memo, pressing Send only beeps. No message appears and the
    // window stays open.
    QTest::keyClick(Email(), Qt::Key_Return);
    EXPECT_EQ(shell.beeps, 1);
    EXPECT_TRUE(shell.messages.empty());
    EXPECT_TRUE(form);
}

class FeedbackFormEscape : public FeedbackForm,
                           public ::testing::WithParamInterface<const char*> {};

// Escape from any of the three controls closes the window even with typed text, with no question,
// message or beep. Deferred deletes are run so the QPointer can show that the window was freed.
TEST_P(FeedbackFormEscape, ClosesAndFreesTheWindow) {
    Open();
    Memo()->setPlainText(QStringLiteral("typed"));
    QWidget* control = Child<QWidget>(GetParam());
    control->setFocus();
    QTest::keyClick(control, Qt::Key_Escape);
    RunDeferredDeletes();
    EXPECT_FALSE(form) << GetParam();
    EXPECT_TRUE(shell.messages.empty());
    EXPECT_EQ(shell.beeps, 0);
}

INSTANTIATE_TEST_SUITE_P(Controls, FeedbackFormEscape,
                         ::testing::Values("Memo1", "Edit1", "BitBtn1"));

// ShowFeedbackForm does not return while the modal window is open, so the checks run from a
// zero-delay timer that fires inside its event loop.
TEST(ShowFeedbackFormTest, OpensModalOverItsParentAndFreesItselfOnClose) {
    SetIdentity();
    QWidget owner;
    owner.show();
    bool wasModal = false;
    QObject* parent = nullptr;
    // If Escape does not close the window, the loop below closes any visible feedback window so
    // the test cannot hang.
    QTimer::singleShot(0, [&] {
        auto* modal = qobject_cast<TFeedbackForm*>(QApplication::activeModalWidget());
        if (modal) {
            wasModal = modal->isModal() && modal->isVisible();
            parent = modal->parent();
            QTest::keyClick(modal->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")),
                            Qt::Key_Escape);
        }
        // Never leave a modal window waiting for a person.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<TFeedbackForm*>(window) && window->isVisible())
                window->close();
        }
    });
    ShowFeedbackForm(&owner);
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(parent, &owner);
    RunDeferredDeletes();
    // After the deferred deletes, no feedback window remains as a child of the owner.
    EXPECT_TRUE(owner.findChildren<TFeedbackForm*>().isEmpty());
}

TEST(ShowFeedbackFormTest, LeavesAnotherWindowsMessageBoxUsable) {
    // The service's important message is up when the user opens the feedback window.
    SetIdentity();
    QWidget owner;
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    testsupport::TImportantMessage important;
    ASSERT_NE(important.Box(), nullptr);

    bool formWasOpen = false;
    // 50 ms into the feedback window's modal loop, OK is clicked on the other window's box.
    // Dismissed afterwards shows whether that box still received input.
    QTimer::singleShot(50, [&] {
        auto* form = qobject_cast<TFeedbackForm*>(QApplication::activeModalWidget());
        formWasOpen = form != nullptr;
        important.ClickOk();
        if (form)
            form->close();
    });
    ShowFeedbackForm(&owner);
    EXPECT_TRUE(formWasOpen);
    EXPECT_TRUE(important.Dismissed()) << "the feedback window blocked the message box";
    // If the click did not get through, the box is closed directly and given up to a second to
    // report dismissal, so it does not outlive the test.
    if (important.Box())
        important.Box()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return important.Dismissed(); }, 1000));
    RunDeferredDeletes();
}

} // namespace

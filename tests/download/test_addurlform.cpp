/*
 * Drives the add/edit dialog through OpenAddDialog and OpenEditDialog and checks what each one
 * does to a TDownloadList: the layout it opens with, what the editor takes from the clipboard, how
 * Add splits lines, and how Edit replaces one caption and clears its status. It also checks that
 * several open dialogs stay apart. Before each test the fixture clears the clipboard, so the
 * editor starts from the sample address. After each test it closes every dialog of this kind,
 * waits until none is left and resets the global EditIndex, so no window or index carries into the
 * next test. Dialogs are held through QPointer because they delete themselves on close, and the
 * event loop carries that deletion out later.
 */
#include "download/addurlform.h"

#include "core/translate.h"
#include "download/downloadlist.h"
#include "support/shellrecorder.h"
#include "support/wait.h"

#include "qtprint.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace {

// The editor shows this text when the clipboard holds no usable address, and the clipboard tests
// expect it back in that case.
const QString Sample = QStringLiteral("https://example.com/video.m3u8");

// Collects every caption in list order, so one expectation can compare the whole list.
QStringList Captions(const TDownloadList& list) {
    QStringList captions;
    for (int i = 0; i < list.Count(); ++i)
        captions << list.Caption(i);
    return captions;
}

class AddUrlForm : public ::testing::Test {
protected:
    void SetUp() override { QGuiApplication::clipboard()->clear(); }
    void TearDown() override {
        // Only windows of this dialog type are closed, and other top-level widgets are left alone.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<TFormAddM3U8*>(widget))
                widget->close();
        }
        // Closing only queues the deletion, so this waits up to 5 s for the event loop to free
        // each dialog before the next test counts them.
        testsupport::WaitUntil([] { return OpenDialogs() == 0; }, 5000);
        EditIndex = -1;
    }
    // A dialog that is closed but not yet deleted still counts, which is why TearDown waits for
    // zero.
    static int OpenDialogs() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            count += qobject_cast<TFormAddM3U8*>(widget) != nullptr;
        return count;
    }
    // Deleting on close is deferred to the event loop.
    static bool Freed(const QPointer<TFormAddM3U8>& dialog) {
        // QPointer clears itself only when the object is destroyed, so a true result means the
        // dialog was deleted within 5 s and not just hidden.
        return testsupport::WaitUntil([&] { return dialog.isNull(); }, 5000);
    }

    TDownloadList list;
};

// The geometry numbers are exact pixel positions at an 11-pixel font, and a fixed size shows as
// equal minimum and maximum sizes.
TEST_F(AddUrlForm, WindowLooksAsDesigned) {
    QPointer<TFormAddM3U8> dialog = OpenAddDialog(nullptr, list);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog->windowTitle(), "Add M3U8");
    EXPECT_EQ(dialog->size(), QSize(499, 119));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(dialog->font().pixelSize(), 11);
    EXPECT_EQ(dialog->font().family(), "Tahoma");
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The dialog is centred on the primary screen's free area, with up to 2 pixels of rounding
    // allowed over both axes together.
    EXPECT_LE((dialog->geometry().center() - screenCentre).manhattanLength(), 2);

    EXPECT_EQ(dialog->Label1->text(), "URL:");
    EXPECT_EQ(dialog->Label1->pos(), QPoint(8, 11));
    EXPECT_EQ(dialog->Memo1->geometry(), QRect(37, 8, 452, 73));
    EXPECT_EQ(dialog->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    // Because SetUp cleared the clipboard, the editor opens on the sample address.
    EXPECT_EQ(dialog->Memo1->toPlainText(), Sample);
    EXPECT_EQ(dialog->Button1->text(), "Add");
    EXPECT_TRUE(dialog->Button1->font().bold());
    EXPECT_EQ(dialog->Button1->geometry(), QRect(37, 87, 100, 25));
    EXPECT_EQ(dialog->Button2->text(), "Cancel");
    EXPECT_FALSE(dialog->Button2->font().bold());
    EXPECT_EQ(dialog->Button2->geometry(), QRect(143, 87, 100, 25));
    QStringList items;
    for (QAction* action : dialog->PopupMenu1->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{"Cut", "Copy", "Paste", "Delete"}));
}

TEST_F(AddUrlForm, EnterStartsANewLineAndEscapeDoesNothing) {
    QPointer<TFormAddM3U8> dialog = OpenAddDialog(nullptr, list);
    dialog->Memo1->moveCursor(QTextCursor::End);
    // Shift+Enter gives the editor's soft line break, which must still count as a new line.
    const std::pair<int, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Return, Qt::NoModifier},
                                                          {Qt::Key_Enter, Qt::NoModifier},
                                                          {Qt::Key_Return, Qt::ShiftModifier},
                                                          {Qt::Key_A, Qt::NoModifier},
                                                          {Qt::Key_Escape, Qt::NoModifier}};
    for (const auto& [key, modifiers] : keys) {
        // Only the A key carries text. The other keys are sent with an empty text, so the editor
        // acts on the key code alone.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, key == Qt::Key_A ? "a" : QString());
        QApplication::sendEvent(dialog->Memo1, &press);
    }
    // Lets any deferred close or delete run, so a dialog that Enter or Escape had closed would be
    // gone by the next check.
    testsupport::PumpEvents(50);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // Three line-breaking keys after the sample give two empty lines before "a". Escape adds
    // nothing and leaves the dialog open.
    EXPECT_EQ(dialog->Lines(), (QStringList{Sample, "", "", "a"}));
    dialog->Button1Click();
    // Blank lines are skipped, so the four lines add only two entries: the sample and "a".
    EXPECT_EQ(list.Count(), 2);
}

// The clipboard is set before each dialog opens. A lone address, even padded and upper-case, is
// taken trimmed. Text with words before the address, or an empty clipboard, falls back to the
// sample. Several addresses with mixed CRLF and LF breaks become one line each.
TEST_F(AddUrlForm, EditorTakesAddressesFromTheClipboard) {
    const struct {
        QString clipboard;
        QStringList lines;
    } cases[] = {
        {"   HTTPS://EXAMPLE.ORG/LIVE/INDEX.M3U8  \r\n", {"HTTPS://EXAMPLE.ORG/LIVE/INDEX.M3U8"}},
        {"not an address http://a/x.m3u8", {Sample}},
        {QString(), {Sample}},
        {"http://a/1.m3u8\r\nhttp://a/2.m3u8\nhttp://a/3.m3u8",
         {"http://a/1.m3u8", "http://a/2.m3u8", "http://a/3.m3u8"}},
    };
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->setText(c.clipboard);
        QPointer<TFormAddM3U8> dialog = OpenAddDialog(nullptr, list);
        EXPECT_EQ(dialog->Lines(), c.lines) << c.clipboard.toStdString();
        // Cancel adds nothing, which the count of zero after all four cases confirms.
        dialog->Button2Click();
        EXPECT_TRUE(Freed(dialog));
    }
    EXPECT_EQ(list.Count(), 0);
}

// The address already in the list is added a second time and whitespace-only lines are dropped.
// The indented line keeps its leading blanks, and "last" is taken even though it is no address.
TEST_F(AddUrlForm, AddTakesEachNonBlankLineAndFreesTheDialog) {
    list.Ekle("http://a/dup.m3u8");
    QPointer<TFormAddM3U8> dialog = OpenAddDialog(nullptr, list);
    dialog->Memo1->setPlainText(
        "http://a/1.m3u8\r\n   \r\n  http://a/indented.m3u8\r\nhttp://a/dup.m3u8\r\n\r\nlast");
    // Clicking the real button shows that its click reaches the add, not only that the slot works
    // when called directly.
    dialog->Button1->click();
    EXPECT_EQ(Captions(list), (QStringList{"http://a/dup.m3u8", "http://a/1.m3u8",
                                           "  http://a/indented.m3u8", "last"}));
    EXPECT_TRUE(Freed(dialog));
}

TEST_F(AddUrlForm, EditReplacesTheCaptionAndClearsTheStatus) {
    // The caption holds a no-break space and ends in CRLF, so the first case can show that both
    // survive an edit that leaves the text alone.
    const QString Edited = QString::fromUtf16(u"http://a/1.m3u8?a=\u00a0b\r\n");
    const struct {
        QString editorText;
        QString caption;
    } cases[] = {
        // Untouched text stays exactly as it was, no-break space and final line break included.
        {QString(), Edited},
        {"http://b/x.m3u8\nsecond line", "http://b/x.m3u8\r\nsecond line"},
        {"", ""},
    };
    // Each case rebuilds a two-entry list and edits the second entry. Typed LF breaks are stored
    // as CRLF, and an emptied editor leaves an empty caption instead of removing the entry.
    for (const auto& c : cases) {
        list.Clear();
        list.Ekle("http://a/0.m3u8");
        list.Ekle(Edited);
        // A status is set first so the test can see the edit clear it.
        list.SetStatus(1, "Complete");
        QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 1);
        ASSERT_TRUE(dialog);
        // Opening an edit dialog sets the global EditIndex to the entry being edited.
        EXPECT_EQ(EditIndex, 1);
        EXPECT_EQ(dialog->windowTitle(), "Edit M3U8");
        // A null editorText means the editor is left as it opened.
        if (!c.editorText.isNull())
            dialog->Memo1->setPlainText(c.editorText);
        dialog->Button1Click();
        EXPECT_EQ(Captions(list), (QStringList{"http://a/0.m3u8", c.caption}));
        EXPECT_EQ(list.Status(1), QString());
        EXPECT_TRUE(Freed(dialog));
    }

    // An edit that leaves the text alone leaves the caption alone, whatever line breaks it
    // holds: a dropped file's path with a lone LF in its name must go on naming that file.
    const QString untouched[] = {
        QStringLiteral("/tmp/a\nb.m3u8"),
        QStringLiteral("/tmp/a\rb.m3u8"),
        QString::fromUtf16(u"/tmp/a\u2028b.m3u8"),
        QString::fromUtf16(u"/tmp/a\u2029b.m3u8"),
        QStringLiteral("one\r\ntwo\nthree\rfour"),
        QStringLiteral("\n"),
        QStringLiteral("ends in CR\r"),
    };
    for (const QString& caption : untouched) {
        SCOPED_TRACE(caption.toStdString());
        list.Clear();
        list.Ekle(caption);
        list.SetStatus(0, "Error");
        QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 0);
        ASSERT_TRUE(dialog);
        dialog->Button1Click();
        EXPECT_EQ(list.Caption(0), caption);
        EXPECT_EQ(list.Status(0), QString());
        EXPECT_TRUE(Freed(dialog));
    }
    // Typed over and back again, the text is still the one the dialog showed.
    list.Clear();
    list.Ekle(QStringLiteral("x\ny"));
    QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 0);
    ASSERT_TRUE(dialog);
    const QString shown = dialog->Memo1->toPlainText();
    // Only the final text is compared with what the dialog showed, not whether the editor was ever
    // modified, so the caption comes back with its lone LF and not CRLF.
    dialog->Memo1->setPlainText(QStringLiteral("other"));
    dialog->Memo1->setPlainText(shown);
    dialog->Button1Click();
    EXPECT_EQ(list.Caption(0), QStringLiteral("x\ny"));
}

// Opening an add dialog after an edit dialog resets EditIndex to -1. The edit dialog opened first
// must still edit entry 1, so each dialog keeps its own mode and target.
TEST_F(AddUrlForm, OpenDialogsKeepTheirOwnModes) {
    list.Ekle("http://a/0.m3u8");
    list.Ekle("http://a/1.m3u8");
    QPointer<TFormAddM3U8> edit = OpenEditDialog(nullptr, list, 1);
    QPointer<TFormAddM3U8> add = OpenAddDialog(nullptr, list);
    EXPECT_EQ(EditIndex, -1);
    EXPECT_EQ(OpenDialogs(), 2);
    EXPECT_EQ(add->windowTitle(), "Add M3U8");

    add->Memo1->setPlainText("http://a/new.m3u8");
    edit->Memo1->setPlainText("http://a/edited.m3u8");
    // The later edit dialog must not turn the earlier add dialog into an editor either.
    QPointer<TFormAddM3U8> edit0 = OpenEditDialog(nullptr, list, 0);
    // The add appends a third entry and the earlier edit replaces entry 1. The edit0 dialog,
    // opened last, changes nothing and is then cancelled.
    add->Button1Click();
    edit->Button1Click();
    EXPECT_EQ(Captions(list),
              (QStringList{"http://a/0.m3u8", "http://a/edited.m3u8", "http://a/new.m3u8"}));
    EXPECT_TRUE(Freed(add));
    EXPECT_TRUE(Freed(edit));
    edit0->Button2Click();
    EXPECT_TRUE(Freed(edit0));
    EXPECT_EQ(list.Count(), 3);
}

// Deleting entry 0 while the dialog is open moves its entry from index 2 to 1. The edit must land
// on that entry rather than on the old index.
TEST_F(AddUrlForm, EditAfterEarlierEntriesWereDeletedReachesTheSameEntry) {
    for (const char* caption : {"http://a/0.m3u8", "http://a/1.m3u8", "http://a/2.m3u8"})
        list.Ekle(caption);
    QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 2);
    list.Delete(0);
    dialog->Memo1->setPlainText("http://a/edited.m3u8");
    dialog->Button1Click();
    EXPECT_EQ(Captions(list), (QStringList{"http://a/1.m3u8", "http://a/edited.m3u8"}));
    EXPECT_TRUE(Freed(dialog));
}

TEST_F(AddUrlForm, EditOfAnEntryThatIsGoneIsRefusedWithAMessage) {
    // Records the message boxes the code shows, instead of putting them on screen.
    testsupport::ShellRecorder shell;
    for (const char* caption : {"http://a/0.m3u8", "http://a/1.m3u8"})
        list.Ekle(caption);
    QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 1);
    // The edited entry is removed and another is appended at the same index 1. The edit must not
    // overwrite that newcomer.
    list.Delete(1);
    list.Ekle("http://a/other.m3u8");
    dialog->Memo1->setPlainText("http://a/edited.m3u8");
    dialog->Button1Click();
    EXPECT_EQ(Captions(list), (QStringList{"http://a/0.m3u8", "http://a/other.m3u8"}));
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].icon, platform::TMsgIcon::Error);
    EXPECT_EQ(shell.messages[0].caption, "Edit M3U8");
    EXPECT_TRUE(shell.messages[0].text.contains("no longer in the list"));
    // The typed text is not thrown away.
    testsupport::PumpEvents(20);
    // The refused dialog stays open and keeps the user's text.
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->Memo1->toPlainText(), "http://a/edited.m3u8");
}

// An index of -1 or one past the end returns null and opens no window.
TEST_F(AddUrlForm, EditIsNotOpenedWithoutAnEntry) {
    list.Ekle("http://a/0.m3u8");
    EXPECT_EQ(OpenEditDialog(nullptr, list, -1), nullptr);
    EXPECT_EQ(OpenEditDialog(nullptr, list, 1), nullptr);
    EXPECT_EQ(OpenDialogs(), 0);
}

// The close box of the add dialog and the Cancel button of the edit dialog both free their dialog
// and leave the list as it was.
TEST_F(AddUrlForm, CloseBoxAndCancelChangeNothing) {
    list.Ekle("http://a/0.m3u8");
    QPointer<TFormAddM3U8> add = OpenAddDialog(nullptr, list);
    QPointer<TFormAddM3U8> edit = OpenEditDialog(nullptr, list, 0);
    edit->Memo1->setPlainText("changed");
    add->close();
    edit->Button2->click();
    EXPECT_TRUE(Freed(add));
    EXPECT_TRUE(Freed(edit));
    EXPECT_EQ(Captions(list), QStringList{"http://a/0.m3u8"});
}

// Runs the context-menu actions directly against a selection. Copy leaves the text, Cut moves "cd"
// to the clipboard, Paste at position 4 inserts it, and Delete removes the selection without
// touching the clipboard.
TEST_F(AddUrlForm, EditorMenuCutsCopiesPastesAndDeletes) {
    QPointer<TFormAddM3U8> dialog = OpenAddDialog(nullptr, list);
    QPlainTextEdit* memo = dialog->Memo1;
    memo->setPlainText("abcdef");
    // Sets the anchor at "from" and then moves the position to "to" while keeping the anchor,
    // which selects that range.
    auto select = [memo](int from, int to) {
        QTextCursor cursor = memo->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        memo->setTextCursor(cursor);
    };
    select(0, 2);
    dialog->Copy1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ab");
    EXPECT_EQ(memo->toPlainText(), "abcdef");
    select(2, 4);
    dialog->Cut1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "cd");
    EXPECT_EQ(memo->toPlainText(), "abef");
    select(4, 4);
    dialog->Paste1->trigger();
    EXPECT_EQ(memo->toPlainText(), "abefcd");
    select(0, 1);
    dialog->Delete1->trigger();
    EXPECT_EQ(memo->toPlainText(), "befcd");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "cd");
}

TEST_F(AddUrlForm, RunTimeTextsPassThroughTranslate) {
    // Entries have the form {source}translation. The edit title and the Add button text are looked
    // up when the dialog opens.
    SetTranslationTableForTests("x", {"{Edit M3U8}Bearbeiten", "{Add}Hinzu"});
    list.Ekle("http://a/0.m3u8");
    QPointer<TFormAddM3U8> dialog = OpenEditDialog(nullptr, list, 0);
    const QString title = dialog->windowTitle();
    const QString button = dialog->Button1->text();
    // The table is cleared before the checks, so a failed expectation cannot leave the translation
    // in place for later tests.
    SetTranslationTableForTests(QString(), {});
    EXPECT_EQ(title, "Bearbeiten");
    EXPECT_EQ(button, "Hinzu");
}

} // namespace

// The list's new commands on real widgets: "Request Headers..." and "Quality..." with their
// dialogs (the playlist read from the local server on 127.0.0.1), "Open File" and "Open Folder"
// reaching a stand-in opener, the row's tooltip, and a cURL command pasted into the add dialog.

#include "download/addurlform.h"
#include "download/downloadlist.h"
#include "download/downloadlistview.h"
#include "download/qualityform.h"
#include "download/requestheadersform.h"
#include "platform/desktop.h"
#include "support/hlslab.h"
#include "support/shellrecorder.h"
#include "support/wait.h"

#include "qtprint.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Lets googletest print a THeaderList in a failure message, one "name: value" pair per indented
// line.
inline void PrintTo(const THeaderList& headers, std::ostream* out) {
    for (const auto& [name, value] : headers)
        *out << "\n    " << name.toStdString() << ": " << value.toStdString();
}

using testsupport::HlsLab;
using testsupport::WaitUntil;

namespace {

// Finds a popup action by its exact text, or returns nullptr when no action has that text.
QAction* MenuItem(TDownloadListView* view, const QString& text) {
    for (QAction* action : view->PopupMenu1->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Waits up to five seconds for the guarded widget to be deleted, for example by a deleteLater
// after the dialog closes. It returns whether that happened in time.
template <typename T> bool Gone(const QPointer<T>& widget) {
    return WaitUntil([&] { return widget.isNull(); }, 5000);
}

// Creates any missing parent folders first. A failed open records a fatal failure, but it only
// returns from this helper, not from the test.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class EntryDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(lab.Ok()) << qPrintable(lab.Error());
        // The variants are listed from lowest to highest: 640x360 is variant 0 and 1920x1080 is
        // variant 2. The dialog shows them in reverse order.
        WriteFile(dir.filePath("master.m3u8"),
                  "#EXTM3U\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=2700000,RESOLUTION=1280x720\nmid.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhigh.m3u8\n");
        WriteFile(dir.filePath("media.m3u8"),
                  "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n");
        lab.Serve(dir.path());
        // The server refuses requests without this Referer. Rows 0 and 1 carry it, and row 2
        // (marked by its "?no-headers" query) has no headers at all, so its reads get 403.
        lab.RequireHeader("Referer", "https://site.example/");

        window.resize(627, 300);
        view = new TDownloadListView(&window, list);
        view->setGeometry(0, 0, 627, 300);
        window.show();
        list.Ekle(lab.Url("/master.m3u8"));
        list.SetHeaders(0, {{"Referer", "https://site.example/"}, {"Cookie", "sid=1"}});
        list.Ekle(lab.Url("/media.m3u8"));
        list.SetHeaders(1, {{"Referer", "https://site.example/"}});
        list.Ekle(lab.Url("/master.m3u8?no-headers"));
    }
    void TearDown() override {
        // Dialogs are deleted later, and the events are pumped so those deletions run before the
        // fixture's list and server are destroyed.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) || qobject_cast<TFormAddM3U8*>(widget))
                widget->deleteLater();
        }
        testsupport::PumpEvents(50);
    }
    // Opens the dialog through the menu. The conditional keeps the first TQualityForm found among
    // the top-level widgets. Choices are read from the server after the dialog opens, so it waits
    // up to twenty seconds for them. It returns nullptr if no form was found.
    TQualityForm* OpenQuality(int row) {
        view->SetItemIndex(row);
        MenuItem(view, "Quality...")->trigger();
        TQualityForm* form = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            form = form ? form : qobject_cast<TQualityForm*>(widget);
        if (form && !form->Choices())
            WaitUntil([form] { return form->Choices().has_value(); }, 20000);
        return form;
    }
    // Prefixes "* " to the checked button and two spaces to the others, so one list shows both the
    // labels and the choice.
    static QStringList Labels(const TQualityForm* form) {
        QStringList labels;
        for (const QRadioButton* button : form->ChoiceButtons())
            labels << (button->isChecked() ? "* " : "  ") + button->text();
        return labels;
    }

    QTemporaryDir dir;
    HlsLab lab;
    TDownloadList list;
    QWidget window;
    TDownloadListView* view = nullptr;
    testsupport::ShellRecorder shell;
};

TEST_F(EntryDialogs, RequestHeadersShowsAndChangesTheEntrysHeaders) {
    view->SetItemIndex(0);
    QPointer<TRequestHeadersForm> form = view->RequestHeaders1Click();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Request Headers");
    EXPECT_TRUE(form->isVisible());
    // Headers appear one per line as "Name: value", in the entry's order.
    EXPECT_EQ(form->Memo1->toPlainText(), "Referer: https://site.example/\nCookie: sid=1");

    // A line that is no header is named, and nothing changes until it is mended.
    form->Memo1->setPlainText("Referer: https://other.example/\nCookie sid=2\n");
    form->Buttons->button(QDialogButtonBox::Ok)->click();
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].caption, "Request Headers");
    EXPECT_EQ(shell.messages[0].text, "Line 2: \"Cookie sid=2\" is not of the form Name: value.");
    EXPECT_FALSE(form.isNull());
    EXPECT_EQ(list.Headers(0).size(), 2);

    // The blank line is skipped, and a value keeps its semicolons and quotes unchanged.
    form->Memo1->setPlainText("Referer: https://other.example/\n\nCookie: sid=2; x=\"y\"\n");
    form->Buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(Gone(form));
    EXPECT_EQ(list.Headers(0),
              (THeaderList{{"Referer", "https://other.example/"}, {"Cookie", "sid=2; x=\"y\""}}));

    // Cancel keeps what the entry had; an entry without headers shows an empty text.
    view->SetItemIndex(2);
    // Row 2 has no headers, so the text starts empty; typed text is then dropped by Cancel.
    form = view->RequestHeaders1Click();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Memo1->toPlainText(), QString());
    form->Memo1->setPlainText("X-A: 1");
    form->Buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_TRUE(Gone(form));
    EXPECT_EQ(list.Headers(2), THeaderList());

    view->SetItemIndex(-1);
    // With no row selected, no form opens.
    EXPECT_EQ(view->RequestHeaders1Click(), nullptr);
}

TEST_F(EntryDialogs, RequestHeadersFollowsItsEntryAndSaysWhenItIsGone) {
    view->SetItemIndex(2);
    QPointer<TRequestHeadersForm> form = view->RequestHeaders1Click();
    ASSERT_NE(form, nullptr);
    // Deleting row 0 shifts the form's entry from row 2 to row 1, and accepting writes to the
    // shifted row.
    list.Delete(0);
    EXPECT_EQ(form->EntryIndex(), 1);
    form->Memo1->setPlainText("X-A: 1");
    form->accept();
    EXPECT_EQ(list.Headers(1), (THeaderList{{"X-A", "1"}}));

    view->SetItemIndex(1);
    form = view->RequestHeaders1Click();
    // When the form's own entry is deleted, accepting shows a message and closes the form without
    // writing anything.
    list.Delete(1);
    form->accept();
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].text, "The entry is no longer in the list.");
    EXPECT_TRUE(Gone(form));
}

TEST_F(EntryDialogs, QualityOffersTheVariantsAndKeepsTheChoice) {
    QPointer<TQualityForm> form = OpenQuality(0);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Quality");
    ASSERT_TRUE(form->Choices());
    // "Best" comes first and is checked while the entry has no variant (-1). The variants follow
    // from highest bandwidth down: 5000000 shows as "5.0 Mb/s", 2700000 as "2.7 Mb/s" and 800000
    // as "800 kb/s".
    EXPECT_EQ(Labels(form),
              (QStringList{"* Best", "  1920x1080 \u00b7 5.0 Mb/s", "  1280x720 \u00b7 2.7 Mb/s",
                           "  640x360 \u00b7 800 kb/s"}));
    EXPECT_EQ(form->Label1->text(), "Choose the variant to save.");
    // The playlist was read with the entry's headers.
    const std::vector<HlsLab::Request> requests = lab.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The single read of the playlist carried row 0's Cookie, and its Referer too, since the
    // server would otherwise have refused it.
    EXPECT_EQ(requests[0].Header("Cookie"), "sid=1");

    // Button 3 is 640x360, last on screen but first in the playlist, so the stored variant is its
    // playlist index, 0.
    form->ChoiceButtons()[3]->click();
    form->Buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(Gone(form));
    EXPECT_EQ(list.Variant(0), 0) << "640x360 is the master's first variant";

    // Opened again, the dialog shows the choice; Cancel keeps it.
    form = OpenQuality(0);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Labels(form),
              (QStringList{"  Best", "  1920x1080 \u00b7 5.0 Mb/s", "  1280x720 \u00b7 2.7 Mb/s",
                           "* 640x360 \u00b7 800 kb/s"}));
    // Clicking "Best" and then cancelling must leave the stored choice at 0.
    form->ChoiceButtons()[0]->click();
    form->Buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_TRUE(Gone(form));
    EXPECT_EQ(list.Variant(0), 0);
}

TEST_F(EntryDialogs, QualityOfAMediaPlaylistOrAnUnreadOneIsBestOnly) {
    const struct {
        int row;
        QString note;
    } cases[] = {
        {1, "This is a media playlist: it has one quality only, \"Best\"."},
        {2, "The playlist could not be read (Server returned 403 Forbidden): only \"Best\" is "
            "offered."},
    };
    for (const auto& c : cases) {
        // The variant is preset to 2 so the test can show that OK stores -1 when only "Best" is
        // offered.
        list.SetVariant(c.row, 2);
        QPointer<TQualityForm> form = OpenQuality(c.row);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(Labels(form), QStringList{"* Best"});
        EXPECT_EQ(form->Label1->text(), c.note);
        form->Buttons->button(QDialogButtonBox::Ok)->click();
        EXPECT_TRUE(Gone(form));
        EXPECT_EQ(list.Variant(c.row), -1);
    }
}

TEST_F(EntryDialogs, QualityClosedWhileTheServerStallsGoesAtOnce) {
    // The server sends part of the playlist and then stops. While no choices are read, OK stays
    // disabled, and Cancel must close the form without waiting for the read.
    lab.SetFault("master.m3u8", HlsLab::Fault::StallHalfway());
    view->SetItemIndex(0);
    QPointer<TQualityForm> form = view->Quality1Click();
    ASSERT_NE(form, nullptr);
    // Waits until the request has arrived, so Cancel happens during the stall and not before it.
    ASSERT_TRUE(WaitUntil([&] { return lab.Requests().size() == 1; }));
    EXPECT_FALSE(form->Choices());
    EXPECT_FALSE(form->Buttons->button(QDialogButtonBox::Ok)->isEnabled());
    form->Buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_TRUE(Gone(form));
    EXPECT_EQ(list.Variant(0), -1);
}

TEST_F(EntryDialogs, OpenFileAndOpenFolderReachTheOpenerForAnEntryWithAFile) {
    QStringList opened;
    // The hooks record each request to open a file or a folder instead of reaching the desktop.
    // The third hook is left null, and the previous hooks are restored at the end.
    const platform::TDesktopHooks previous = platform::SetDesktopHooks(
        {[&](const QString& path) { opened << "file " + path; },
         [&](const QString& path) { opened << "folder " + path; }, nullptr});
    // The space and parentheses in the name check that the path is passed on exactly as stored.
    const QString saved = dir.filePath("out/output (2).mp4");
    WriteFile(saved, "data");
    list.SetOutputFile(0, saved);
    list.SetOutputFile(1, dir.filePath("out/gone.mp4"));
    list.SetOutputFile(2, dir.filePath("no such folder/output.mp4"));
    // The new row 3 has no output file.
    list.Ekle("http://never.run/x.m3u8");

    const auto both = [&](int row) {
        view->SetItemIndex(row);
        MenuItem(view, "Open File")->trigger();
        MenuItem(view, "Open Folder")->trigger();
    };
    both(0);
    EXPECT_EQ(opened, (QStringList{"file " + saved, "folder " + saved}));
    opened.clear();
    // A file that is gone is not opened; its folder still is.
    both(1);
    EXPECT_EQ(opened, (QStringList{"folder " + dir.filePath("out/gone.mp4")}));
    opened.clear();
    both(2);
    both(3);
    both(-1);
    // Row 2's folder does not exist and row 3 has no file, so neither opens anything, and nothing
    // opens without a selected row.
    EXPECT_EQ(opened, QStringList());
    platform::SetDesktopHooks(previous);
}

TEST_F(EntryDialogs, TheRowsTooltipHoldsTheWholeAddressFileAndCause) {
    list.SetCaption(2, "http://a.example/first line\r\nsecond line");
    list.SetStatus(2, "Error");
    list.SetProgress(2, "Server returned 403 Forbidden (access denied) on every retry of it");
    list.SetOutputFile(2, dir.filePath("out/output.mp4"));
    // The tooltip joins three parts with "\n": the raw caption with its CR LF, "File: " with the
    // path in native separators, and "Error: " with the whole progress text. All three columns
    // give the same tooltip.
    const QString expected = "http://a.example/first line\r\nsecond line\nFile: " +
                             QDir::toNativeSeparators(dir.filePath("out/output.mp4")) +
                             "\nError: Server returned 403 Forbidden (access denied) on every "
                             "retry of it";
    for (int column = 0; column < 3; ++column)
        EXPECT_EQ(view->model()->index(2, column).data(Qt::ToolTipRole).toString(), expected);
    // No file and no error: the address alone; the cause of a finished entry is not an error.
    list.SetStatus(1, "Complete");
    list.SetProgress(1, "1 MB in 0:01");
    // A complete entry's progress text is not treated as an error, and with no output file the
    // tooltip is the caption alone.
    EXPECT_EQ(view->model()->index(1, 0).data(Qt::ToolTipRole).toString(), list.Caption(1));
}

TEST_F(EntryDialogs, APastedCommandBecomesOneEntryWithItsHeaders) {
    const QString command = "curl 'https://cdn.example/live.m3u8' \\\n"
                            "  -H 'referer: https://site.example/' \\\n"
                            "  -b 'sid=7' \\\n"
                            "  --compressed";
    // The clipboard text ends with a newline; the dialog fills its text with the command without
    // that newline.
    QGuiApplication::clipboard()->setText(command + "\n");
    QPointer<TFormAddM3U8> dialog = OpenAddDialog(&window, list);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Memo1->toPlainText(), command);
    dialog->Memo1->setPlainText(command + "\nhttp://plain.example/x.m3u8");
    dialog->Button1->click();
    EXPECT_TRUE(Gone(dialog));
    ASSERT_EQ(list.Count(), 5);
    EXPECT_EQ(list.Caption(3), "https://cdn.example/live.m3u8");
    // A -H header keeps its name as typed (lowercase "referer"), while -b becomes a "Cookie"
    // header. The new entries follow the three from SetUp, at rows 3 and 4.
    EXPECT_EQ(list.Headers(3),
              (THeaderList{{"referer", "https://site.example/"}, {"Cookie", "sid=7"}}));
    EXPECT_EQ(list.Caption(4), "http://plain.example/x.m3u8");

    // A command without an address: said, nothing added, the text kept for mending.
    dialog = OpenAddDialog(&window, list);
    dialog->Memo1->setPlainText("http://plain.example/y.m3u8\ncurl -H 'X: 1'");
    dialog->Button1->click();
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].caption, "Add M3U8");
    EXPECT_EQ(shell.messages[0].text, "Line 2: The cURL command has no http or https address.");
    EXPECT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->Memo1->toPlainText(), "http://plain.example/y.m3u8\ncurl -H 'X: 1'");
    EXPECT_EQ(list.Count(), 5);
}

} // namespace

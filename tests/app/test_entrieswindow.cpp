// The entries a user manages, on the real main window: "Download Unfinished" in the File menu,
// the list's columns at the window's first size, the running entry kept in view, and a
// destination that can't be made said once in a message box.

#include "app/main.h"
#include "download/downloadlist.h"
#include "download/downloadlistview.h"
#include "download/queue.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "webservice/webconfig.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <ostream>

// Lets googletest print a QString in a failed expectation as quoted text, converted through
// toStdString, instead of as a dump of the object's bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Resolves a name against the folder of the test executable; the settings.ini there is removed in
// SetUp and TearDown so that no test sees a destination stored by another.
QString ProgramFolderFile(const QString& name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

// Each test gets its own configuration folder through XDG_CONFIG_HOME, its own output folder, and
// a ShellRecorder whose messages and beeps the last test reads.
class EntriesWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(out.isValid());
        // The web service host is set to port 9 on loopback, so any request the window makes stays
        // on this machine.
        webconfig::SetHostForTests(QStringLiteral("127.0.0.1:9"));
        // Set before any TAppForm is built, so the window reads and writes its settings inside the
        // temporary folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        QFile::remove(ProgramFolderFile(QStringLiteral("settings.ini")));
    }
    void TearDown() override { QFile::remove(ProgramFolderFile(QStringLiteral("settings.ini"))); }

    QTemporaryDir config;
    QTemporaryDir out;
    testsupport::ShellRecorder shell;
};

// Separators become "-", so the menu's order and its separators can be checked in one list
// comparison.
QStringList MenuTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

TEST_F(EntriesWindow, DownloadUnfinishedFollowsAddFileAndWaitsWhileAQueueRuns) {
    TAppForm form;
    // The first action of the menu bar is expected to carry the File menu; the assertion stops the
    // test before a null menu is used.
    QMenu* file = form.menuBar()->actions().first()->menu();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(MenuTexts(file), (QStringList{"Add File...", "Download Unfinished", "-", "Exit"}));
    EXPECT_TRUE(form.DownloadUnfinished1->isEnabled());

    const testsupport::HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    testsupport::HlsLab lab;
    ASSERT_TRUE(lab.Ok());
    lab.Serve(stream.Folder());
    form.Edit1->setText(out.path());
    // The same playlist under two addresses gives two entries; the first is then marked Complete,
    // so Download Unfinished should start only the second.
    form.Ekle(lab.Url("/index.m3u8"));
    form.Ekle(lab.Url("/index.m3u8?again"));
    form.List().SetStatus(0, "Complete");

    // Slow enough to be seen running, and stopped.
    lab.SetLatency(400);
    form.DownloadUnfinished1->trigger();
    // The statuses are checked right after trigger returns, with no waiting, so the run is
    // expected to start synchronously.
    EXPECT_EQ(form.List().Status(0), "Complete");
    EXPECT_EQ(form.List().Status(1), "Downloading...");
    EXPECT_FALSE(form.DownloadUnfinished1->isEnabled());
    form.Button1->click(); // STOP
    // Ready at once, as Download is: a queue started now waits for the stopped run's end.
    EXPECT_TRUE(form.DownloadUnfinished1->isEnabled());
    // RunPending, not Running, is awaited: the aborted run may still be ending after the button is
    // enabled again, and its status is final only then.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !form.Queue().RunPending(); }, 30000));
    EXPECT_EQ(form.List().Status(1), "Aborted");

    // With the latency removed, the second trigger starts the one unfinished entry again and runs
    // it to the end.
    lab.SetLatency(0);
    form.DownloadUnfinished1->trigger();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !form.Queue().Running(); }, 60000));
    EXPECT_EQ(form.List().Status(0), "Complete");
    EXPECT_EQ(form.List().Status(1), "Complete");
}

TEST_F(EntriesWindow, ColumnsShowTheirTextsWholeAtTheFirstSize) {
    TAppForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TDownloadListView* view = form.ListView1;
    QHeaderView* header = view->horizontalHeader();
    // Widths are measured with the view's own font, which is the font the header sizes its
    // sections by.
    const QFontMetrics metrics(view->font());
    // Every status the queue can show must fit strictly inside the Status column at the window's
    // first size.
    for (const QString& status : {TDownloadQueue::StatusDownloading, TDownloadQueue::StatusComplete,
                                  TDownloadQueue::StatusIncomplete, TDownloadQueue::StatusAborted,
                                  TDownloadQueue::StatusError})
        EXPECT_GT(header->sectionSize(1), metrics.horizontalAdvance(status)) << qPrintable(status);
    // The Progress column is as wide as its widest text and lies wholly in the view.
    EXPECT_GE(header->sectionSize(2), view->ProgressColumnWidth());
    // A sample of the widest Progress text: a full percentage, three-digit sizes and speed, and a
    // time left of hours.
    EXPECT_GT(
        header->sectionSize(2),
        metrics.horizontalAdvance("100% \u00b7 999.9 MB \u00b7 99.9 MB/s \u00b7 9:59:59 left"));
    // The Progress column's right edge must lie inside the viewport, and no horizontal scroll bar
    // may be needed to reach it.
    EXPECT_LE(header->sectionViewportPosition(2) + header->sectionSize(2),
              view->viewport()->width());
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
    EXPECT_GT(header->sectionSize(0), 100) << "the address keeps room of its own";

    // Another font: the columns follow it.
    QFont larger = view->font();
    // After the font changes, the Progress column must equal ProgressColumnWidth exactly, where
    // before it only had to be at least that wide.
    larger.setPixelSize(26);
    view->setFont(larger);
    EXPECT_GT(header->sectionSize(1),
              QFontMetrics(larger).horizontalAdvance(TDownloadQueue::StatusDownloading));
    EXPECT_EQ(header->sectionSize(2), view->ProgressColumnWidth());
}

TEST_F(EntriesWindow, TheRunningEntryIsScrolledIntoView) {
    TAppForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.Edit1->setText(out.path());
    // Playlists that are not there: each run ends at once, with an error.
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i)
        form.Ekle(out.filePath(QStringLiteral("missing %1.m3u8").arg(i)));
    TDownloadListView* view = form.ListView1;
    ASSERT_LT(view->viewport()->height(), kRows * view->rowHeight(0)) << "all rows fit";

    QList<int> unseen;
    QSet<int> started;
    int checked = 0;
    // Reacts only to a single-row change into the Downloading status, and only once per row; the
    // started set skips repeated signals for the same entry.
    QObject::connect(&form.List(), &TDownloadList::changed, view, [&](int first, int count) {
        if (count != 1 || form.List().Status(first) != TDownloadQueue::StatusDownloading ||
            started.contains(first))
            return;
        started.insert(first);
        // Looked at once the queue has started the entry.
        QTimer::singleShot(0, view, [&, first] {
            ++checked;
            const QRect row = view->visualRect(view->model()->index(first, 0));
            // The whole row rectangle must be inside the viewport; a row that is only partly
            // visible counts as unseen.
            if (!view->viewport()->rect().contains(row))
                unseen << first;
        });
    });
    form.Button1->click();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !form.Queue().Running(); }, 120000));
    EXPECT_EQ(form.List().Status(kRows - 1), "Error");
    // Checking the count makes sure every one of the forty entries was looked at while running,
    // and not only the ones that were found unseen.
    EXPECT_EQ(checked, kRows);
    EXPECT_EQ(unseen, QList<int>());
}

TEST_F(EntriesWindow, ADestinationThatCannotBeMadeIsSaidInOneMessageBox) {
    TAppForm form;
    // A regular file named "blocker" makes "blocker/videos" impossible to create, which the system
    // reports as "Not a directory".
    QFile blocker(out.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    form.Edit1->setText(out.filePath("blocker/videos"));
    for (int i = 0; i < 3; ++i)
        form.Ekle(QStringLiteral("http://127.0.0.1:9/%1.m3u8").arg(i));
    form.Button1->click();
    EXPECT_FALSE(form.Queue().Running());
    EXPECT_EQ(form.Button1->text(), "Download");
    // Three entries share the one bad destination, yet only one message box and one beep may
    // follow.
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].icon, platform::TMsgIcon::Error);
    EXPECT_EQ(shell.messages[0].caption, form.windowTitle());
    EXPECT_EQ(shell.messages[0].text, "Cannot make the destination folder \"" +
                                          out.filePath("blocker/videos") + "\": Not a directory");
    // Only the first entry is marked Error; the other two keep an empty status because the run
    // stops before reaching them.
    EXPECT_EQ(form.List().Status(0), "Error");
    EXPECT_EQ(form.List().Status(1), QString());
    EXPECT_EQ(shell.beeps, 1);
}

} // namespace

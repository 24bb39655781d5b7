/*
 * Tests the download list view over a live TDownloadList. The fixture builds the view in a shown
 * 627-pixel-wide window and wraps its model in a fatal QAbstractItemModelTester. It then adds
 * three entries and puts a known text on the clipboard. Tests read cells through the view's model,
 * fire popup-menu actions and click handlers directly, and check that list changes reach the rows
 * and the selection. A last test destroys the list before the view and checks that the view is
 * left empty with no selected row.
 */
#include "download/downloadlistview.h"

#include "download/addurlform.h"
#include "download/downloadlist.h"

#include "qtprint.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QTest>

namespace {

class DownloadListView : public ::testing::Test {
protected:
    // The model tester is made before the entries are added, so each insertion is checked as it
    // arrives through the list's change signals rather than at construction.
    void SetUp() override {
        window.resize(627, 300);
        view = new TDownloadListView(&window, list);
        // The width is fixed because the column test sums the three column widths against the
        // viewport width, which only holds once the stretch column has a known space to fill.
        view->setGeometry(0, 0, 627, 300);
        // Checks the adapter against Qt's model rules on every change; a breach aborts.
        tester = std::make_unique<QAbstractItemModelTester>(
            view->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        window.show();
        for (const char* caption : {"http://a/0.m3u8", "http://a/1.m3u8", "http://a/2.m3u8"})
            list.Ekle(caption);
        // The tests compare against this marker to prove that a command did not write the
        // clipboard.
        QGuiApplication::clipboard()->setText("untouched");
    }
    void TearDown() override {
        // Collected first: a dialog takes its own popup menu, also a top-level widget, with it.
        QList<QPointer<TFormAddM3U8>> dialogs;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<TFormAddM3U8*>(widget))
                dialogs << dialog;
        }
        // qDeleteAll goes through QPointer, so an entry already deleted with an earlier dialog
        // reads as null, and deleting null does nothing.
        qDeleteAll(dialogs);
    }
    // Reads the display text through the model, as the view shows it, not the list's stored value.
    QString Cell(int row, int column) const {
        return view->model()->index(row, column).data().toString();
    }

    // Members are destroyed in reverse order: the tester goes first, then the window deletes the
    // view, and the list is destroyed last, so the view never outlives its list here.
    TDownloadList list;
    QWidget window;
    TDownloadListView* view = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(DownloadListView, ShowsThreeColumnsOneSelectableRowAtATime) {
    EXPECT_EQ(view->objectName(), "ListView1");
    QAbstractItemModel* model = view->model();
    ASSERT_EQ(model->columnCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "M3U8");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Status");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Progress");
    // The Status column holds its longest text whole in the font in use, and is never narrower
    // than 100 pixels.
    const int status = view->horizontalHeader()->sectionSize(1);
    // The header's section size must match what the view itself reports as the status width.
    EXPECT_EQ(status, view->StatusColumnWidth());
    EXPECT_GE(status, 100);
    EXPECT_GT(status, view->fontMetrics().horizontalAdvance("Downloading..."));
    EXPECT_EQ(view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
    // The progress column is as wide as its longest running text, whatever the font.
    const int progress = view->horizontalHeader()->sectionSize(2);
    // The middle dots are U+00B7. This string is the widest progress text the column is sized for,
    // with every field at its largest.
    EXPECT_GE(progress, view->fontMetrics().horizontalAdvance(
                            "100% \u00b7 999.9 MB \u00b7 99.9 MB/s \u00b7 9:59:59 left"));
    // Column 0 stretches, so it takes whatever the two fixed columns leave, and the three together
    // fill the viewport exactly.
    EXPECT_EQ(view->horizontalHeader()->sectionSize(0) + status + progress,
              view->viewport()->width());
    EXPECT_TRUE(view->showGrid());
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_EQ(view->font().pixelSize(), 13);
    EXPECT_EQ(view->font().family(), "Tahoma");

    QStringList items;
    // Separators are recorded as "-" so the whole menu layout compares as one list. Every action
    // is enabled even with no row selected; the commands themselves check for a row when they run.
    for (QAction* action : view->PopupMenu1->actions()) {
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
        EXPECT_TRUE(action->isEnabled());
    }
    EXPECT_EQ(items, (QStringList{"Copy", "Edit...", "-", "Delete", "Delete All", "-", "Open File",
                                  "Open Folder", "-", "Request Headers...", "Quality..."}));

    view->SetItemIndex(0);
    // With SingleSelection, selecting row 2 replaces row 0 rather than adding to it.
    view->SetItemIndex(2);
    EXPECT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->ItemIndex(), 2);
    view->SetItemIndex(-1);
    EXPECT_EQ(view->ItemIndex(), -1);
}

TEST_F(DownloadListView, FollowsTheList) {
    list.SetStatus(1, "Downloading...");
    list.SetProgress(1, "42% \u00b7 12.4 MB");
    // The model shows the caption's CR LF pair as two spaces, so "x.m3u8\r\nsecond" displays as
    // "x.m3u8  second".
    list.SetCaption(2, "http://a/x.m3u8\r\nsecond");
    ASSERT_EQ(view->model()->rowCount(), 3);
    EXPECT_EQ(Cell(1, 1), "Downloading...");
    EXPECT_EQ(Cell(1, 2), "42% \u00b7 12.4 MB");
    EXPECT_EQ(Cell(2, 0), "http://a/x.m3u8  second");
    view->SetItemIndex(2);
    // Deleting row 0 while row 2 is selected moves the selection with its entry, to row 1.
    list.Delete(0);
    ASSERT_EQ(view->model()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 0), "http://a/1.m3u8");
    EXPECT_EQ(view->ItemIndex(), 1);
    list.Ekle("http://a/3.m3u8");
    EXPECT_EQ(Cell(2, 0), "http://a/3.m3u8");
    // Clearing the statuses also blanks the progress column.
    list.ClearStatuses();
    EXPECT_EQ(Cell(0, 1), QString());
    EXPECT_EQ(Cell(0, 2), QString()) << "progress goes with the statuses";
}

TEST_F(DownloadListView, CommandsNeedingARowDoNothingWithoutOne) {
    // With no row selected, Copy, Edit and Delete must leave the clipboard, the list and the set
    // of windows as they were.
    view->SetItemIndex(-1);
    view->Copy1->trigger();
    // Edit2Click returns the dialog it opens, or nullptr when it opens none.
    EXPECT_EQ(view->Edit2Click(), nullptr);
    view->Edit2->trigger();
    view->Delete1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    EXPECT_EQ(list.Count(), 3);
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TFormAddM3U8*>(widget), nullptr);
}

TEST_F(DownloadListView, CommandsActOnTheSelectedRow) {
    list.SetCaption(1, "http://a/1.m3u8\r\nwith a second line");
    view->SetItemIndex(1);
    view->Copy1->trigger();
    // Copy takes the stored caption with its line break intact, unlike the single-line text shown
    // in the cell.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://a/1.m3u8\r\nwith a second line");

    // The dialog is held in a QPointer so it reads as null if something deletes it.
    QPointer<TFormAddM3U8> dialog = view->Edit2Click();
    ASSERT_TRUE(dialog);
    // EditIndex is read here as it stands: it holds 1, the row that was being edited.
    EXPECT_EQ(EditIndex, 1);
    EXPECT_EQ(dialog->windowTitle(), "Edit M3U8");
    EXPECT_EQ(dialog->parentWidget(), &window);
    // The dialog gets the caption split at its line break, one line per item.
    EXPECT_EQ(dialog->Lines(), (QStringList{"http://a/1.m3u8", "with a second line"}));
    EXPECT_TRUE(dialog->Rules().IsEditMode());

    view->Delete1->trigger();
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Caption(1), "http://a/2.m3u8");
    // After Delete no row is selected.
    EXPECT_EQ(view->ItemIndex(), -1);

    view->DeleteAll1->trigger();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(view->model()->rowCount(), 0);
    // Delete All on an empty list leaves it empty.
    view->DeleteAll1->trigger();
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(DownloadListView, HasNoKeyboardCommands) {
    window.activateWindow();
    // Keyboard focus and shortcut delivery need an active window, so the test stops here if
    // activation fails.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->setFocus();
    ASSERT_TRUE(view->hasFocus());
    view->SetItemIndex(0);
    // Typed as a user types them: through the shortcut map first, then to the focused view.
    const auto type = [this](QKeySequence::StandardKey key) {
        const QKeyCombination combination = QKeySequence(key)[0];
        QTest::keyClick(view, combination.key(), combination.keyboardModifiers());
    };

    type(QKeySequence::Copy);
    type(QKeySequence::Delete);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(view->ItemIndex(), 0);

    // The keys did reach the view's commands this way: bound to Delete, a command runs.
    QAction bound(QStringLiteral("bound"), view);
    bound.setShortcut(QKeySequence::Delete);
    bound.setShortcutContext(Qt::WidgetShortcut);
    view->addAction(&bound);
    int fired = 0;
    QObject::connect(&bound, &QAction::triggered, [&] { ++fired; });
    type(QKeySequence::Delete);
    EXPECT_EQ(fired, 1) << "the key never reached the view's commands";
}

} // namespace

namespace {

// Destroys the list while its view is still alive; the view and its model must survive the list's
// destruction.
TEST(DownloadListViewTeardown, ListGoingFirstLeavesAnEmptyView) {
    auto list = std::make_unique<TDownloadList>();
    list->Ekle("http://a/0.m3u8");
    QWidget window;
    auto* view = new TDownloadListView(&window, *list);
    QAbstractItemModelTester tester(view->model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    window.show();
    view->SetItemIndex(0);
    // Once the list is destroyed, the view reports no rows and no selection, and Edit opens
    // nothing.
    list.reset();
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(view->ItemIndex(), -1);
    EXPECT_EQ(view->Edit2Click(), nullptr);
    // Both handlers are called with the list gone; the test makes no further check after them.
    view->Delete1Click();
    view->DeleteAll1Click();
}

} // namespace

// The windows as a screen reader finds them: each window's role and name, and every control a
// user operates with a role and a name, read through QAccessible on the real widgets.

#include "app/main.h"
#include "download/addurlform.h"
#include "download/downloadlist.h"
#include "download/downloadlistview.h"
#include "download/qualityform.h"
#include "download/requestheadersform.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "webservice/feedback.h"
#include "webservice/webconfig.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Declared at global scope, where gtest's lookup finds it for QString. Failure messages then show
// QString values as quoted text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Produces text like: role number, "name" (class name). The class is "-" when the item has no
// object behind it.
QString Describe(QAccessibleInterface* item) {
    const QObject* object = item->object();
    return QStringLiteral("role %1 \"%2\" (%3)")
        .arg(int(item->role()))
        .arg(item->text(QAccessible::Name))
        .arg(object ? QLatin1String(object->metaObject()->className()) : QLatin1String("-"));
}

// Depth-first, each item before its children. A null child ends only its own branch.
void Walk(QAccessibleInterface* item, const std::function<void(QAccessibleInterface*)>& visit) {
    if (!item)
        return;
    visit(item);
    for (int i = 0; i < item->childCount(); ++i)
        Walk(item->child(i), visit);
}

// Controls a user operates. Scroll bars and size grips are the toolkit's own furniture and are
// left out; separators are no controls.
bool Operated(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Link:
        return true;
    default:
        return false;
    }
}

// Every operated control under window, hidden ones included (a screen reader lists them too).
QStringList NamelessControls(QWidget* window) {
    QStringList nameless;
    Walk(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface* item) {
        // A name of only spaces counts as no name, because of the trim.
        if (Operated(item->role()) && item->text(QAccessible::Name).trimmed().isEmpty())
            nameless << Describe(item);
    });
    return nameless;
}

QList<QAccessibleInterface*> Find(QWidget* window, QAccessible::Role role) {
    QList<QAccessibleInterface*> found;
    Walk(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface* item) {
        if (item->role() == role)
            found << item;
    });
    return found;
}

class Accessibility : public ::testing::Test {
protected:
    // The loopback host keeps every address the windows build on this machine.
    void SetUp() override { webconfig::SetHostForTests(QStringLiteral("127.0.0.1:9")); }
    testsupport::ShellRecorder shell;
};

TEST_F(Accessibility, MainWindowControlsHaveRolesAndNames) {
    TAppForm form;
    form.show();
    // An empty list means every operated control in the main window has a name.
    EXPECT_EQ(NamelessControls(&form), QStringList());

    QAccessibleInterface* folder = QAccessible::queryAccessibleInterface(form.SpeedButton1);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->role(), QAccessible::Button);
    EXPECT_EQ(folder->text(QAccessible::Name), QStringLiteral("Change Destination Folder"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form.Edit1)->text(QAccessible::Name),
              QStringLiteral("Destination:"));
    // The toolbar holds the four commands, and nothing nameless besides.
    for (QAccessibleInterface* box : Find(form.ToolBar1, QAccessible::CheckBox))
        EXPECT_FALSE(box->text(QAccessible::Name).isEmpty()) << qPrintable(Describe(box));
    QStringList buttons;
    for (QAccessibleInterface* button : Find(form.ToolBar1, QAccessible::Button))
        buttons << button->text(QAccessible::Name);
    // The buttons are listed in toolbar order, so the expected list also fixes that order.
    EXPECT_EQ(buttons, QStringList({QStringLiteral("Add M3U8"), QStringLiteral("Download"),
                                    QStringLiteral("Feedback"), QStringLiteral("About")}));
    // The log, once shown, and the list.
    form.Memo1Box->show();
    EXPECT_EQ(NamelessControls(&form), QStringList());
}

TEST_F(Accessibility, AddAndEditDialogsAreDialogsWithNamedControls) {
    TDownloadList list;
    // One entry, so the edit dialog has row 0 to open.
    list.Ekle(QStringLiteral("http://a/0.m3u8"));
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "edit" : "add");
        TFormAddM3U8* dialog =
            edit ? OpenEditDialog(nullptr, list, 0) : OpenAddDialog(nullptr, list);
        ASSERT_NE(dialog, nullptr);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dialog);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->role(), QAccessible::Dialog);
        EXPECT_EQ(window->text(QAccessible::Name),
                  edit ? QStringLiteral("Edit M3U8") : QStringLiteral("Add M3U8"));
        EXPECT_EQ(NamelessControls(dialog), QStringList());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog->Memo1)->text(QAccessible::Name),
                  QStringLiteral("URL:"));
        // The dialog closes itself. The wait below ends once no TFormAddM3U8 window remains.
        dialog->Button2Click();
    }
    EXPECT_TRUE(testsupport::WaitUntil(
        [] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (qobject_cast<TFormAddM3U8*>(widget))
                    return false;
            return true;
        },
        5000));
}

TEST_F(Accessibility, TheListsMenuItemsAreNamed) {
    TAppForm form;
    QStringList names;
    for (QAccessibleInterface* item : Find(form.ListView1->PopupMenu1, QAccessible::MenuItem))
        names << item->text(QAccessible::Name);
    EXPECT_EQ(names, (QStringList{"Copy", "Edit...", "Delete", "Delete All", "Open File",
                                  "Open Folder", "Request Headers...", "Quality..."}));
}

TEST_F(Accessibility, RequestHeadersAndQualityAreDialogsWithNamedControls) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile master(dir.filePath("master.m3u8"));
    ASSERT_TRUE(master.open(QIODevice::WriteOnly));
    // A master playlist with two variants, in file order 640x360 then 1280x720. The quality dialog
    // reads it from this file.
    master.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=2700000,RESOLUTION=1280x720\nmid.m3u8\n");
    master.close();
    TDownloadList list;
    list.Ekle(master.fileName());

    QPointer<TRequestHeadersForm> headers = OpenRequestHeadersDialog(nullptr, list, 0);
    ASSERT_NE(headers, nullptr);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(headers);
    EXPECT_EQ(window->role(), QAccessible::Dialog);
    EXPECT_EQ(window->text(QAccessible::Name), "Request Headers");
    EXPECT_EQ(NamelessControls(headers), QStringList());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(headers->Memo1)->text(QAccessible::Name),
              headers->Label1->text());
    headers->reject();

    QPointer<TQualityForm> quality = OpenQualityDialog(nullptr, list, 0, QString());
    ASSERT_NE(quality, nullptr);
    // The choices are not ready when the dialog opens. The wait gives them up to the helper's
    // default time.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return quality->Choices().has_value(); }));
    window = QAccessible::queryAccessibleInterface(quality);
    EXPECT_EQ(window->role(), QAccessible::Dialog);
    EXPECT_EQ(window->text(QAccessible::Name), "Quality");
    EXPECT_EQ(NamelessControls(quality), QStringList());
    // The choices are exclusive checkable items a screen reader can name and choose.
    QList<QAccessibleInterface*> choices = Find(quality, QAccessible::RadioButton);
    QStringList names;
    for (QAccessibleInterface* choice : choices) {
        names << choice->text(QAccessible::Name);
        EXPECT_TRUE(choice->state().checkable);
    }
    // "Best" comes first, then variants by falling bandwidth: 2700000 shows as 2.7 Mb/s, and
    // 800000 as 800 kb/s.
    EXPECT_EQ(names, (QStringList{"Best", "1280x720 \u00b7 2.7 Mb/s", "640x360 \u00b7 800 kb/s"}));
    ASSERT_EQ(choices.size(), 3);
    EXPECT_TRUE(choices[0]->state().checked);
    ASSERT_NE(choices[2]->actionInterface(), nullptr);
    choices[2]->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_FALSE(choices[0]->state().checked);
    EXPECT_TRUE(choices[2]->state().checked);
    quality->accept();
    // The 640x360 choice is the first stream in the file, so accepting it stores variant 0.
    EXPECT_EQ(list.Variant(0), 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return headers.isNull() && quality.isNull(); }));
}

TEST_F(Accessibility, FeedbackChoicesAreTwoExclusiveCheckableItems) {
    TFeedbackForm form;
    form.show();
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&form);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Dialog);
    EXPECT_FALSE(window->text(QAccessible::Name).isEmpty());
    EXPECT_EQ(NamelessControls(&form), QStringList());

    QAccessibleInterface* like = nullptr;
    QAccessibleInterface* dislike = nullptr;
    for (QAccessibleInterface* item : Find(&form, QAccessible::RadioButton)) {
        if (item->text(QAccessible::Name) == QStringLiteral("I like it!"))
            like = item;
        else if (item->text(QAccessible::Name) == QStringLiteral("I dislike it!"))
            dislike = item;
        else
            ADD_FAILURE() << "unexpected choice " << qPrintable(Describe(item));
    }
    ASSERT_NE(like, nullptr);
    ASSERT_NE(dislike, nullptr);
    const auto checked = [&] {
        return QString::number(like->state().checked) + QString::number(dislike->state().checked);
    };
    EXPECT_TRUE(like->state().checkable);
    EXPECT_TRUE(dislike->state().checkable);
    EXPECT_EQ(checked(), QStringLiteral("00")) << "no choice at first";

    // Chosen through the screen reader's action.
    ASSERT_NE(dislike->actionInterface(), nullptr);
    EXPECT_TRUE(dislike->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::toggleAction()));
    dislike->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(checked(), QStringLiteral("01"));
    like->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(checked(), QStringLiteral("10"));
    // Choosing the chosen item again keeps it; there is no way back to none.
    like->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(checked(), QStringLiteral("10"));

    // Chosen with the mouse, the state follows as well, and the looks are the panels' own.
    auto* panel = qobject_cast<feedback::TChoicePanel*>(dislike->object());
    ASSERT_NE(panel, nullptr);
    const QPointF centre = QRectF(panel->rect()).center();
    // The events go straight to the panel, so no real pointer or window focus is needed.
    QMouseEvent press(QEvent::MouseButtonPress, centre, panel->mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, panel->mapToGlobal(centre),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &press);
    QApplication::sendEvent(panel, &release);
    EXPECT_EQ(checked(), QStringLiteral("01"));
    EXPECT_TRUE(panel->Chosen());
    EXPECT_EQ(panel->frameShadow(), QFrame::Sunken);
    // A chosen panel takes the palette's highlight colour as its background.
    EXPECT_EQ(panel->palette().color(QPalette::Window),
              QApplication::palette(panel).color(QPalette::Highlight));
    // The picture belongs to the item; it is no item of its own.
    EXPECT_EQ(dislike->childCount(), 0);
}

} // namespace

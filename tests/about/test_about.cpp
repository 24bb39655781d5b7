/*
 * Drives the about box through its widgets and the test hooks it exposes. Each test checks one
 * behaviour: the translated texts, the pages and licence file it hands to the shell, the timing of
 * the info menu, closing by key, and dragging the window. The rain animation is checked both
 * through the box and on its own through TRainCanvas, which records cells, turns them into repaint
 * regions and replays them in order. The last tests run ShowAboutBox itself inside a nested modal
 * loop. The rain state lives in the global rain namespace, so each box resets it.
 */
#include "about/about.h"

#include "core/identity.h"
#include "core/translate.h"
#include "support/importantmessage.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "webservice/webconfig.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBackingStore>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

namespace {

// Counts the paint events a widget receives.
class TPaintCounter : public QObject {
public:
    // The filter always returns false, so it counts each paint without stopping it. The widget
    // still draws as usual.
    explicit TPaintCounter(QWidget* watched) { watched->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The box is held in a QPointer. When a test lets the box delete itself on close, the pointer
// becomes null and TearDown's delete does nothing.
class AboutBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProductName = QStringLiteral("Velmora");
        VersionText = QStringLiteral("1.3");
        webconfig::SetHostForTests(QStringLiteral("www.example.test"));
        box = new TAboutBox;
    }
    void TearDown() override {
        // Clears any table a test installed, so a German table cannot leak into the next test's
        // texts.
        SetTranslationTableForTests(QString(), {});
        delete box.data();
    }
    void Show() {
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        // Let the first full paint and the reseeding on show settle.
        testsupport::PumpEvents(30);
    }
    QImage Surface() const {
        // The copy only works when the backing store paints into a QImage. Otherwise Surface
        // returns a null image, which the painting test asserts against.
        auto* image = dynamic_cast<QImage*>(box->backingStore()->paintDevice());
        return image ? image->copy() : QImage();
    }

    testsupport::ShellRecorder shell;
    QPointer<TAboutBox> box;
};

TEST_F(AboutBoxTest, TextsPassThroughTranslateAndShowTheIdentity) {
    // The fixture's box was built before the table existed. A new box is needed so that its texts
    // pass through the translation.
    delete box.data();
    SetTranslationTableForTests(QStringLiteral("de"),
                                {QStringLiteral("{About}Über"), QStringLiteral("{OK}Gut"),
                                 QStringLiteral("{Info}Mehr"), QStringLiteral("{Credits...}Dank"),
                                 QStringLiteral("{License...}Lizenz")});
    box = new TAboutBox;
    // The key "About" maps to "Über", and the product name is appended after a space.
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Über Velmora"));
    EXPECT_EQ(box->Label2->text(), QStringLiteral("Velmora 1.3"));
    EXPECT_EQ(box->BitBtn1->text(), QStringLiteral("Gut"));
    EXPECT_EQ(box->BitBtn2->text(), QStringLiteral("Mehr"));
    QStringList items;
    for (QAction* action : box->PopupMenu1->actions())
        items << action->text();
    // "How to uninstall..." has no entry in the table, so it keeps its English text.
    EXPECT_EQ(items, (QStringList{QStringLiteral("Dank"), QStringLiteral("How to uninstall..."),
                                  QStringLiteral("Lizenz")}));
    EXPECT_EQ(box->Label5->text(), QStringLiteral("www.example.test"));
    EXPECT_EQ(box->Label5->toolTip(), QStringLiteral("http://www.example.test/"));
    EXPECT_EQ(box->size(), QSize(446, 374));
    // Equal minimum and maximum sizes mean the box cannot be resized by the user.
    EXPECT_EQ(box->minimumSize(), box->maximumSize());
    EXPECT_EQ(box->tmTimer->interval(), 50);
    EXPECT_TRUE(box->tmTimer->isActive());
}

TEST_F(AboutBoxTest, PagesOpenThroughTheShell) {
    Show();
    // Only a left click on the link label opens the home page. The right click must leave the
    // recorder empty.
    QTest::mouseClick(box->Label5, Qt::RightButton);
    EXPECT_TRUE(shell.openedUrls.isEmpty());
    QTest::mouseClick(box->Label5, Qt::LeftButton);
    box->Credits1->trigger();
    box->Howtouninstall1->trigger();
    EXPECT_EQ(
        shell.openedUrls,
        (QStringList{
            QStringLiteral("http://www.example.test/"),
            QStringLiteral("http://www.example.test/blog/credits/"),
            QStringLiteral("http://www.example.test/blog/how-to-uninstall-quentar-software/")}));
}

TEST_F(AboutBoxTest, LicenseOpensBesideTheProgramOrSaysItIsMissing) {
    // The test program's folder holds no licence text.
    ASSERT_FALSE(QFile::exists(QCoreApplication::applicationDirPath() + "/license.txt"));
    box->LicensePrivacyPolicy1->trigger();
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].icon, platform::TMsgIcon::Error);
    EXPECT_EQ(shell.messages[0].caption, QStringLiteral("License"));
    EXPECT_EQ(shell.messages[0].text, QStringLiteral("File not found!"));
    EXPECT_TRUE(shell.openedTextFiles.isEmpty());

    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString folder = temp.path() + "/Program Files/Velmora 1.3";
    ASSERT_TRUE(QDir().mkpath(folder));
    // A folder of that name is no licence text either.
    ASSERT_TRUE(QDir().mkpath(folder + "/license.txt"));
    ShowLicenseFile(box, folder);
    EXPECT_EQ(shell.messages.size(), 2u);
    ASSERT_TRUE(QDir(folder).rmdir("license.txt"));

    // An empty file is enough to be found and opened, with no new message.
    QFile file(folder + "/license.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ShowLicenseFile(box, folder);
    EXPECT_EQ(shell.openedTextFiles, QStringList{folder + "/license.txt"});
    EXPECT_EQ(shell.messages.size(), 2u);
}

TEST_F(AboutBoxTest, LicenseOfAnInstallationLiesUnderShareDoc) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString prefix = temp.path() + "/opt/Velmora 1.3";
    const QString bin = prefix + "/bin";
    // An installation keeps the text in ../share/doc/ under the lower-cased product name, relative
    // to the bin folder.
    const QString doc = prefix + "/share/doc/velmora";
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QDir().mkpath(doc));
    const auto touch = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    ASSERT_TRUE(touch(doc + "/license.txt"));
    ShowLicenseFile(box, bin);
    EXPECT_EQ(shell.openedTextFiles, QStringList{doc + "/license.txt"});
    EXPECT_TRUE(shell.messages.empty());

    // A copy beside the program comes first.
    ASSERT_TRUE(touch(bin + "/license.txt"));
    ShowLicenseFile(box, bin);
    // openedTextFiles keeps every call. The second entry shows the copy beside the program won
    // over share/doc.
    EXPECT_EQ(shell.openedTextFiles, (QStringList{doc + "/license.txt", bin + "/license.txt"}));
    EXPECT_TRUE(shell.messages.empty());
}

TEST_F(AboutBoxTest, InfoOpensItsMenuUnderTheButtonAndASecondClickClosesIt) {
    quint32 now = 5000;
    struct Shown {
        QMenu* menu;
        QPoint at;
    };
    std::vector<Shown> shown;
    // The hooks replace showing the menu and the millisecond tick. The test sets the time by hand,
    // and no real menu loop blocks the click.
    TPopupHooks hooks;
    hooks.popup = [&](QMenu* menu, const QPoint& at) { shown.push_back({menu, at}); };
    hooks.tickCount = [&] { return now; };
    const TPopupHooks previous = SetPopupHooksForTests(hooks);
    Show();
    const QPoint under = box->BitBtn2->mapToGlobal(QPoint(0, box->BitBtn2->height()));

    // Each step: time since the menu last closed, and whether the click opens it.
    struct Step {
        quint32 after;
        bool opens;
    };
    // The popup hook returns at once, so the menu counts as closed at the click that opened it. A
    // click less than 100 ms after that is taken as the closing click and opens nothing; 100 ms
    // exactly opens. The swallowed click at 99 does not move the close time: the next click comes
    // 149 ms after the menu closed and opens.
    const std::vector<Step> steps{{0, true},   {99, false}, {50, true},
                                  {100, true}, {150, true}, {1, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        now += steps[i].after;
        const std::size_t before = shown.size();
        QTest::mouseClick(box->BitBtn2, Qt::LeftButton);
        ASSERT_EQ(shown.size(), before + (steps[i].opens ? 1 : 0));
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].menu, box->PopupMenu1);
    EXPECT_EQ(shown[0].at, under);

    // The tick wraps round after 49 days; 30 ms across the wrap is still a closing click.
    now = 0xFFFFFFF0u;
    QTest::mouseClick(box->BitBtn2, Qt::LeftButton);
    const std::size_t before = shown.size();
    now = 0x0000000Eu;
    QTest::mouseClick(box->BitBtn2, Qt::LeftButton);
    EXPECT_EQ(shown.size(), before);
    // Puts back whatever hooks were installed before, so later tests see the usual popup and tick.
    SetPopupHooksForTests(previous);
}

TEST_F(AboutBoxTest, EscapeOnEitherButtonAndEnterOrSpaceOnOkClose) {
    struct Case {
        const char* button;
        Qt::Key key;
    };
    for (const Case& c : {Case{"BitBtn1", Qt::Key_Escape}, Case{"BitBtn2", Qt::Key_Escape},
                          Case{"BitBtn1", Qt::Key_Return}, Case{"BitBtn1", Qt::Key_Space}}) {
        SCOPED_TRACE(testing::Message() << c.button << " " << c.key);
        // Each case needs a fresh box, because the previous case closed and freed its own.
        delete box.data();
        box = new TAboutBox;
        Show();
        auto* button = box->findChild<QPushButton*>(QLatin1String(c.button));
        ASSERT_NE(button, nullptr);
        button->setFocus();
        QTest::keyClick(button, c.key);
        // box becomes null only after the window has been destroyed. So the wait shows that the
        // key both closed and freed it.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return box.isNull(); }, 2000));
    }
}

TEST_F(AboutBoxTest, OkHasTheFocusWhenTheBoxOpens) {
    Show();
    box->activateWindow();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return box->BitBtn1->hasFocus(); }, 2000));
}

TEST_F(AboutBoxTest, DraggingMovesTheWindowByThePointersTravel) {
    struct Case {
        const char* surface; // empty: the window itself
        Qt::MouseButton button;
        bool drags;
    };
    // Left and middle buttons drag from the window, the panel, the pictures and Label2. The right
    // button never drags, and neither does the Label5 link, which opens a page instead.
    const std::vector<Case> cases{
        {"", Qt::LeftButton, true},         {"Panel1", Qt::LeftButton, true},
        {"Image1", Qt::LeftButton, true},   {"Label2", Qt::LeftButton, true},
        {"Image2", Qt::LeftButton, true},   {"Image2", Qt::MiddleButton, true},
        {"", Qt::MiddleButton, true},       {"", Qt::RightButton, false},
        {"Image1", Qt::RightButton, false}, {"Label5", Qt::LeftButton, false},
    };
    Show();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.surface << " " << c.button);
        QWidget* surface = *c.surface ? box->findChild<QWidget*>(QLatin1String(c.surface))
                                      : static_cast<QWidget*>(box);
        ASSERT_NE(surface, nullptr);
        // The window's own surface is grabbed on the black border above the panel.
        const QPoint local = *c.surface ? surface->rect().center() : QPoint(20, 10);
        const QPoint start = box->pos();
        const QPoint grabbed = surface->mapToGlobal(local);
        QTest::mousePress(surface, c.button, {}, local);
        QTest::mouseMove(surface, surface->mapFromGlobal(grabbed + QPoint(30, 20)));
        const QPoint afterFirst = box->pos();
        // Far outside the surface now: the press still owns the pointer.
        QTest::mouseMove(surface, surface->mapFromGlobal(grabbed + QPoint(30 - 70, 20 + 400)));
        const QPoint afterSecond = box->pos();
        QTest::mouseRelease(surface, c.button, {},
                            surface->mapFromGlobal(grabbed + QPoint(-40, 420)));
        // This move after the release must leave the window where it is. The check after the
        // if-block confirms it.
        QTest::mouseMove(surface, surface->mapFromGlobal(grabbed + QPoint(0, 0)));
        if (c.drags) {
            // The window moves by the pointer's travel from the press point: first (30, 20), then
            // (30 - 70, 20 + 400) = (-40, 420).
            EXPECT_EQ(afterFirst, start + QPoint(30, 20));
            EXPECT_EQ(afterSecond, start + QPoint(-40, 420));
        } else {
            EXPECT_EQ(afterFirst, start);
            EXPECT_EQ(afterSecond, start);
        }
        EXPECT_EQ(box->pos(), afterSecond); // released: the pointer no longer drags
        // Each case starts from the same place on screen, so the later moves stay within the
        // test's reach.
        box->move(100, 100);
    }
}

TEST_F(AboutBoxTest, StepsRepaintOnlyTheirCellsAndNeverThePanel) {
    // With the timer stopped, only the three calls below advance the rain, so the painted frames
    // are known.
    box->tmTimer->stop(); // steps are driven by hand below
    Show();
    const QRect panel = box->Panel1->geometry();
    const QImage before = Surface();
    ASSERT_FALSE(before.isNull());
    // Bright drops everywhere, heads in the middle rows, so that many fall across the panel.
    for (qint32 i = 0; i < rain::dropCount; ++i) {
        rain::drops[std::size_t(i)].brightness = 99;
        rain::drops[std::size_t(i)].speed = 1;
        rain::drops[std::size_t(i)].row = 2 + i % 20;
    }
    TPaintCounter panelPaints(box->Panel1);
    TPaintCounter boxPaints(box);
    for (int step = 0; step < 3; ++step) {
        box->tmTimerTimer();
        testsupport::PumpEvents(20);
    }
    EXPECT_GT(boxPaints.paints, 0);
    // The panel's pixels must come from the first paint only. Rain drawn under it must never
    // trigger a repaint of the panel widget.
    EXPECT_EQ(panelPaints.paints, 0);

    const QImage after = Surface();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.copy(panel), before.copy(panel));
    // A head drawn left of the panel (column 1, rows 3 to 21 after the moves) shows in the
    // head colour: green the strongest channel, red above blue.
    int lit = 0;
    // With cells of 8 by 12 pixels, column 1 spans x from 8 to 15, and rows 3 to 21 span y from 36
    // to 263.
    for (int y = 3 * 12; y < 22 * 12; ++y) {
        for (int x = 8; x < 16; ++x) {
            const QColor pixel = after.pixelColor(x, y);
            if (pixel.green() == 0)
                continue;
            ++lit;
            EXPECT_GE(pixel.green(), pixel.red());
            EXPECT_GE(pixel.red(), pixel.blue());
        }
    }
    EXPECT_GT(lit, 0);
}

TEST_F(AboutBoxTest, GridComesFromTheOuterSizeOnceShown) {
    Show();
    // One cell for every 8 x 12 pixels of the outer size, frame and caption bar included.
    const QSize outer = box->frameGeometry().size();
    // The check needs a frame. With none, outer and client sizes would be equal and the test would
    // prove nothing.
    ASSERT_NE(outer, box->size()) << "the window system reports no frame";
    EXPECT_EQ(box->Rain().MatrixWidth(), outer.width() / 8);
    EXPECT_EQ(box->Rain().MatrixHeight(), outer.height() / 12);
    EXPECT_EQ(rain::dropCount, 2 * (outer.width() / 8));
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Its frame is 2 pixels all round: 450 x 378, where the client area alone gives 55 x 31.
        EXPECT_EQ(outer, QSize(450, 378));
        EXPECT_EQ(box->Rain().MatrixWidth(), 56);
        EXPECT_EQ(box->Rain().MatrixHeight(), 31);
    }
    // Later resizes reseed on the grid taken then.
    const qint32 columns = box->Rain().MatrixWidth();
    box->resize(446 + 40, 374);
    // The grid is taken once, at show. Widening by 40 pixels afterwards leaves the column count as
    // it was.
    EXPECT_EQ(box->Rain().MatrixWidth(), columns);
}

TEST_F(AboutBoxTest, TheTimerRunsTheRainAndReopeningStartsAfresh) {
    Show();
    // rain::stepCount is global and counts timer steps. Three steps show that the 50 ms timer is
    // running.
    ASSERT_TRUE(testsupport::WaitUntil([] { return rain::stepCount >= 3; }, 5000));
    box->close();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return box.isNull(); }, 2000));
    const qint32 stepsBefore = rain::stepCount;
    testsupport::PumpEvents(120);
    EXPECT_EQ(rain::stepCount, stepsBefore); // the timer went with the window

    box = new TAboutBox;
    // A new box resets the shared step count and sizes the drop table to two drops per column.
    EXPECT_EQ(rain::stepCount, 0);
    EXPECT_EQ(rain::dropCount, 2 * box->Rain().MatrixWidth());
}

TEST(RainCanvas, RecordsVisibleCellsAsOneRegion) {
    TRainCanvas canvas;
    // 446 / 8 = 55.75 and 374 / 12 = 31.17. Partly visible cells count, so there are 56 columns
    // and 32 rows, and the last visible cell is (55, 31).
    canvas.SetSurfaceSize({446, 374}); // 56 columns, 32 rows (the last ones partly visible)
    EXPECT_TRUE(canvas.TakeFullRepaint());
    // The full-repaint flag is cleared by the first take, so a second take reports false.
    EXPECT_FALSE(canvas.TakeFullRepaint());
    canvas.WipeCell(0, 0);
    canvas.DrawChar(1, 0, QChar(u'q'), qRgb(1, 2, 3));
    canvas.DrawChar(3, 2, QChar(u'e'), qRgb(1, 2, 3));
    canvas.DrawChar(55, 31, QChar(u'e'), qRgb(1, 2, 3));
    canvas.DrawChar(56, 0, QChar(u'n'), qRgb(1, 2, 3)); // right of the surface
    canvas.DrawChar(4, 32, QChar(u'n'), qRgb(1, 2, 3)); // below it
    // Only the four cells inside the grid are recorded; (56, 0) and (4, 32) fall outside it and
    // are dropped.
    EXPECT_EQ(canvas.PendingCount(), 4);
    const QRegion expected =
        QRegion(0, 0, 16, 12) + QRegion(24, 24, 8, 12) + QRegion(440, 372, 8, 12);
    EXPECT_EQ(canvas.TakeDirtyRegion(), expected);
    EXPECT_TRUE(canvas.TakeDirtyRegion().isEmpty());
    EXPECT_FALSE(canvas.TakeFullRepaint());

    // Clearing drops every pending cell and asks for one full repaint instead.
    canvas.ClearSurface({452, 397});
    EXPECT_EQ(canvas.PendingCount(), 0);
    EXPECT_TRUE(canvas.TakeFullRepaint());

    // Past the limit, one rectangle around all the cells.
    canvas.SetSurfaceSize({800, 240});
    // Columns 2 to 56 and rows 1 to 19 are 55 * 19 = 1045 cells. The bounding rectangle starts at
    // (16, 12) and is 440 by 228 pixels.
    for (qint32 column = 2; column < 57; ++column)
        for (qint32 row = 1; row < 20; ++row)
            canvas.WipeCell(column, row);
    ASSERT_GT(55 * 19, TRainCanvas::MaxRegionCells);
    EXPECT_EQ(canvas.TakeDirtyRegion(), QRegion(16, 12, 55 * 8, 19 * 12));
    EXPECT_TRUE(canvas.TakeDirtyRegion().isEmpty());
}

TEST(RainCanvas, ATrailAndItsHeadPaintAsIfDrawnOneAfterTheOther) {
    // Recorded back to back, the two cells are copied as one picture; a wipe elsewhere in
    // between makes them two. Both must give the same pixels.
    auto paint = [](bool between) {
        TRainCanvas canvas;
        canvas.SetSurfaceSize({16, 36});
        canvas.DrawChar(0, 1, QChar(u'n'), TRain::TrailColour(80));
        if (between)
            canvas.WipeCell(1, 0);
        canvas.DrawChar(0, 2, QChar(u'n'), TRain::HeadColour(80));
        // The blue fill shows which pixels the canvas leaves untouched.
        QImage image(16, 36, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QPainter painter(&image);
        canvas.Paint(painter);
        return image.copy(0, 0, 8, 36);
    };
    const QImage together = paint(false);
    EXPECT_EQ(together, paint(true));
    EXPECT_EQ(together.pixel(0, 0), qRgb(0, 0, 255)); // the row above stays untouched
    // Trail and head at the same brightness must still differ in colour, or the comparison above
    // could pass trivially.
    EXPECT_NE(together.copy(0, 12, 8, 12), together.copy(0, 24, 8, 12));
}

TEST(RainCanvas, PaintReplaysTheDrawingInOrderWithinTheCells) {
    TRainCanvas canvas;
    // The checks below assume each glyph fits one 8 by 12 cell.
    const QFontMetrics metrics(canvas.Font());
    EXPECT_LE(metrics.height(), 12);
    EXPECT_LE(metrics.horizontalAdvance(QChar(u'q')), 8);

    canvas.SetSurfaceSize({32, 12});
    canvas.DrawChar(0, 0, QChar(u'q'), TRain::HeadColour(99));
    canvas.WipeCell(0, 0); // a later wipe wins over an earlier character
    canvas.DrawChar(1, 0, QChar(u'e'), TRain::HeadColour(99));
    // Brightness 0 gives a black glyph on the black cell background, so only black remains.
    canvas.DrawChar(2, 0, QChar(u'n'), TRain::HeadColour(0)); // black: only its background
    QImage image(32, 12, QImage::Format_RGB32);
    const QRgb red = qRgb(255, 0, 0);
    image.fill(red);
    {
        QPainter painter(&image);
        canvas.Paint(painter);
    }
    EXPECT_EQ(canvas.PendingCount(), 0);
    auto cell = [&](int column) {
        std::map<QRgb, int> colours;
        for (int y = 0; y < 12; ++y)
            for (int x = column * 8; x < column * 8 + 8; ++x)
                ++colours[image.pixel(x, y)];
        return colours;
    };
    // 8 * 12 = 96 pixels, all black: the wipe covered the earlier 'q'.
    EXPECT_EQ(cell(0), (std::map<QRgb, int>{{qRgb(0, 0, 0), 96}}));
    int green = 0;
    for (const auto& [colour, count] : cell(1)) {
        if (colour == red || colour == qRgb(0, 0, 0))
            continue;
        EXPECT_GE(qGreen(colour), qRed(colour));
        EXPECT_GE(qRed(colour), qBlue(colour));
        // Only clearly green pixels are counted. Antialiased edges may blend toward the red fill.
        if (qGreen(colour) > 128)
            green += count;
    }
    EXPECT_GT(green, 0);
    EXPECT_GT(cell(2)[qRgb(0, 0, 0)], 0);
    EXPECT_EQ(cell(2).size() - cell(2).count(red), 1u); // black and nothing but black
    // Column 3 had nothing recorded, so all 96 of its pixels keep the red fill.
    EXPECT_EQ(cell(3), (std::map<QRgb, int>{{red, 96}}));
}

TEST(RainCanvas, AnUnpaintedWindowOverflowsIntoAFullRepaint) {
    TRainCanvas canvas;
    canvas.SetSurfaceSize({446, 374});
    canvas.TakeFullRepaint();
    // More than two steps of the largest table without a paint in between.
    for (int i = 0; i <= MaxDrops * 3 * 2; ++i)
        canvas.DrawChar(i % 50, 3, QChar(u'q'), qRgb(0, 255, 0));
    EXPECT_TRUE(canvas.TakeFullRepaint());
    EXPECT_EQ(canvas.PendingCount(), 0);
    EXPECT_TRUE(canvas.TakeDirtyRegion().isEmpty());
    // After the overflow, recording starts again from an empty list.
    canvas.WipeCell(0, 0);
    EXPECT_EQ(canvas.PendingCount(), 1);
}

TEST(ShowAboutBox, OpensModallyAndFreesItselfOnClose) {
    bool wasModal = false;
    // ShowAboutBox blocks in its modal loop. A zero-delay timer runs inside that loop, while the
    // box is the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* modal = qobject_cast<TAboutBox*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        wasModal = modal->isModal();
        modal->BitBtn1->click();
    });
    ShowAboutBox(nullptr);
    EXPECT_TRUE(wasModal);
    // Runs the pending deleteLater calls, so a box that frees itself on close is gone before the
    // top-level windows are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TAboutBox*>(widget), nullptr);
}

TEST(ShowAboutBox, LeavesAnotherWindowsMessageBoxUsable) {
    // The service's important message is up when the user opens the about box.
    QWidget mainWindow;
    mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow));
    testsupport::TImportantMessage important;
    ASSERT_NE(important.Box(), nullptr);

    bool aboutWasOpen = false;
    // The 50 ms delay lets the about box appear before the message box is clicked.
    QTimer::singleShot(50, [&] {
        auto* about = qobject_cast<TAboutBox*>(QApplication::activeModalWidget());
        aboutWasOpen = about != nullptr;
        important.ClickOk();
        if (about)
            about->BitBtn1->click();
    });
    ShowAboutBox(&mainWindow);
    EXPECT_TRUE(aboutWasOpen);
    // Dismissed only turns true if the click reached the message box while the about box was open.
    EXPECT_TRUE(important.Dismissed()) << "the about box blocked the message box";
    // Closes the message box if the click did not, so the test leaves no window behind.
    if (important.Box())
        important.Box()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return important.Dismissed(); }, 1000));
}

} // namespace

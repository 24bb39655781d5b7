/*
 * Tests the update notification and the check that leads to it, driving both against a local HTTP
 * server. Each test starts from reset check state, an emptied store, a trusted test certificate
 * and the server's host. Calls to TimerCheckerTimer stand in for the main window's timer: the
 * first call starts the check, and a call after CheckFinished acts on its result. Acting on the
 * result sets the menu action, may show an important message, and may create a TNewVer window. The
 * window's own timers show it, count down to its closing and animate it, and some tests tick them
 * by hand.
 */
#include "webservice/newversion.h"

#include "core/identity.h"
#include "support/httpserver.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "userstore.h"
#include "webservice/check.h"
#include "webservice/postform.h"
#include "webservice/webconfig.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

using testsupport::HttpServer;
using testsupport::WaitUntil;

namespace {

constexpr char Script[] = "/php/check2.php";

// Builds the lines the check script answers with; the important line is added after the result
// line only when given, so Answer("1.4", "u") has no important line.
QByteArray Answer(const QByteArray& version, const QByteArray& url,
                  const QByteArray& important = {}) {
    QByteArray body =
        "<version>" + version + "</version>\n<url>" + url + "</url>\n\n<result>1</result>\n";
    if (!important.isEmpty())
        body += "\n<important>" + important + "</important>\n";
    return body;
}

// Returns the first top-level TNewVer, or null when none is open, so tests can find a window that
// the code under test created itself.
TNewVer* FindNotification() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<TNewVer*>(widget))
            return window;
    }
    return nullptr;
}

// The notification's full rectangle, 320 by 68, five pixels in from the screen's top-right corner;
// on a 1920-wide screen at the origin it is (1595, 5, 320, 68).
QRect ExpectedPlace() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return QRect(screen.x() + screen.width() - 320 - 5, screen.y() + 5, 320, 68);
}

// Moves report no changed button, and releases report no held buttons, as real mouse events do. A
// left press therefore carries left as both changed and held, and its release carries left as
// changed with nothing held.
void SendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, QPoint global) {
    const Qt::MouseButton changed = type == QEvent::MouseMove ? Qt::NoButton : button;
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent event(type, target->mapFromGlobal(QPointF(global)), QPointF(global), changed, held,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

class NotificationTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any SetUp clears the store.
    static void SetUpTestSuite() { webtest::IsolateUserStore(); }

    // Product name and version feed the notification's text ("Velmora 1.4"). The CA file makes the
    // server's self-signed certificate trusted for the https attempt.
    void SetUp() override {
        ResetUpdateCheckForTests();
        ResetNotificationCountdownForTests();
        webtest::ClearStore();
        CaptionText = QStringLiteral("QUENTAR - Velmora");
        ProductName = QStringLiteral("Velmora");
        VersionText = QStringLiteral("1.3");
        SetPostFormCaFileForTests(HttpServer::CaCertificateFile());
        webconfig::SetHostForTests(server.HostAndPort());
        // The action starts checked and disabled, so each test can see whether acting on the
        // result enabled it and what check mark it set.
        action.setCheckable(true);
        action.setChecked(true);
        action.setEnabled(false);
        QObject::connect(&action, &QAction::triggered,
                         [this] { UpdateNotifications1Click(action); });
        // Started so tests can check that acting on a finished check stops it.
        timer.start(1000);
    }

    // Closing every top-level window and flushing deferred deletions keeps one test's notification
    // from being found by FindNotification in the next.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->close();
        // Closed notifications delete themselves later; let that happen before the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ResetUpdateCheckForTests();
        SetPostFormCaFileForTests(QString());
    }

    // Ticks the main window's timer by hand until the check has finished and been acted on.
    void RunCheck() {
        // The first tick starts the check; the second, after it finished, applies the result.
        TimerCheckerTimer(timer, action);
        ASSERT_TRUE(WaitUntil([] { return CheckFinished.load(std::memory_order_acquire); }));
        TimerCheckerTimer(timer, action);
    }

    // A notification as the timer creates it, already on screen.
    TNewVer* ShownNotification(const QString& latest = QStringLiteral("1.4")) {
        // Set before construction because the window's link text is built from it.
        LatestVersion = latest;
        auto* window = new TNewVer;
        // Stopped so that no close countdown runs on its own during a test.
        window->TimerClose->stop(); // ticked by hand where a test needs it
        EXPECT_TRUE(WaitUntil([&] { return window->isVisible(); }, 2000));
        EXPECT_TRUE(WaitUntil([&] { return window->geometry() == ExpectedPlace(); }, 2000));
        return window;
    }

    HttpServer server;
    QTimer timer;
    QAction action{QStringLiteral("Update Notifications")};
};

TEST_F(NotificationTest, CheckOutcomeReachesMenuItemAndWindow) {
    testsupport::ShellRecorder shell;
    // The 300 ms delay keeps the check running across the next two ticks.
    server.SetReply(
        Script, {.body = Answer("1.4", "https://dl.example/v.exe", "Mind this"), .delayMs = 300});

    TimerCheckerTimer(timer, action);
    EXPECT_TRUE(CheckStarted);
    TimerCheckerTimer(timer, action); // still running: nothing happens
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(action.isEnabled());

    ASSERT_TRUE(WaitUntil([] { return CheckFinished.load(std::memory_order_acquire); }));
    // Finishing on the worker creates no window; the next tick on this thread does.
    EXPECT_EQ(FindNotification(), nullptr); // only the timer brings it up
    TimerCheckerTimer(timer, action);
    EXPECT_FALSE(timer.isActive());
    EXPECT_TRUE(action.isEnabled());
    EXPECT_TRUE(action.isChecked());

    // The important line of the answer is shown as a warning message captioned IMPORTANT.
    ASSERT_EQ(shell.messages.size(), 1u);
    EXPECT_EQ(shell.messages[0].icon, platform::TMsgIcon::Warning);
    EXPECT_EQ(shell.messages[0].caption, "IMPORTANT");
    EXPECT_EQ(shell.messages[0].text, "Mind this");

    TNewVer* window = FindNotification();
    ASSERT_NE(window, nullptr);
    // With a 1 ms start timer, the window is still hidden right after the tick that created it.
    EXPECT_FALSE(window->isVisible()); // it shows itself through its start timer
    EXPECT_TRUE(WaitUntil([&] { return window->isVisible(); }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return window->geometry() == ExpectedPlace(); }, 2000));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window->Label1->text(), "UPDATE AVAILABLE");
    EXPECT_EQ(window->Label2->text(), "Click to download Velmora 1.4");
    EXPECT_FALSE(window->Button1->icon().isNull());
    EXPECT_EQ(window->TimerStart->interval(), 1);
    EXPECT_EQ(window->TimerClose->interval(), 1000);
    EXPECT_EQ(window->TimerLink->interval(), 100);
}

// A forged answer over the plain-http fall-back: it may bring up the notification, but its link
// opens the maker's home page, never the forger's address; after a certificate that is not
// trusted there is no plain attempt, and so no notification at all.
TEST_F(NotificationTest, AForgedPlainAnswerLinksToTheMakersHomePageOnly) {
    // Version 99.9 makes the window's text show which answer was taken.
    const QByteArray forged = Answer("99.9", "http://evil.example/velmora-setup.exe");
    {
        SCOPED_TRACE("untrusted certificate");
        // Without the CA file the secure attempt fails on the certificate. No request reaching the
        // server shows that no plain attempt followed, and the action stays disabled.
        SetPostFormCaFileForTests(QString());
        server.SetReply(Script, {.body = forged});
        RunCheck();
        EXPECT_EQ(server.RequestCount(), 0);
        EXPECT_FALSE(action.isEnabled());
        EXPECT_EQ(FindNotification(), nullptr);
    }
    {
        SCOPED_TRACE("https refused, plain answer forged");
        ResetUpdateCheckForTests();
        timer.start(1000);
        // This server refuses TLS, so only the plain fall-back can reach it.
        HttpServer plainOnly(HttpServer::Tls::Refuse);
        plainOnly.SetReply(Script, {.body = forged});
        webconfig::SetHostForTests(plainOnly.HostAndPort());
        testsupport::ShellRecorder shell;
        RunCheck();
        ASSERT_EQ(plainOnly.RequestCount(), 1);
        TNewVer* window = FindNotification();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->Label2->text(), "Click to download Velmora 99.9");
        // The link opens only the home page, and the answer's address is not stored as CurrentURL.
        window->Label2Click();
        EXPECT_EQ(shell.openedUrls, QStringList{webconfig::HomePageUrl()});
        EXPECT_FALSE(webtest::IsStored("CurrentURL"));
    }
}

TEST_F(NotificationTest, StoredPreferenceDecidesCheckMarkAndWindow) {
    struct Case {
        const char* name;
        std::optional<QString> preference;
        bool online;
        bool enabled, checked, window;
    };
    // Preference "0" clears the check mark and suppresses the window, while "2" keeps the mark and
    // still suppresses it. With the host offline, the action stays disabled and keeps the mark set
    // before the check.
    const Case cases[] = {
        {"no preference", {}, true, true, true, true},
        {"preference 0", QStringLiteral("0"), true, true, false, false},
        {"preference 2", QStringLiteral("2"), true, true, true, false},
        {"offline", {}, false, false, true, false},
    };
    server.SetReply(Script, {.body = Answer("1.4", "https://dl.example/v.exe")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the check state, the store and the action, since the previous case
        // changed them.
        ResetUpdateCheckForTests();
        webtest::ClearStore();
        if (c.preference)
            webtest::SetStoredValue("ShowUpdate", *c.preference);
        // A port nothing listens on makes the connection fail at once.
        webconfig::SetHostForTests(
            c.online ? server.HostAndPort()
                     : QStringLiteral("127.0.0.1:%1").arg(HttpServer::UnusedPort()));
        action.setChecked(true);
        action.setEnabled(false);
        timer.start(1000);

        RunCheck();

        EXPECT_FALSE(timer.isActive());
        EXPECT_EQ(action.isEnabled(), c.enabled);
        EXPECT_EQ(action.isChecked(), c.checked);
        QPointer<TNewVer> window = FindNotification();
        EXPECT_EQ(!window.isNull(), c.window);
        if (window) {
            // Closed from the test's own frame, outside any event handler, it is deleted only
            // when deferred deletions are asked for.
            window->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(window.isNull());
        }
    }
}

TEST_F(NotificationTest, MenuItemStoresTheMarkItShows) {
    // With "2" stored, the check enables and marks the action but shows no window, as the table
    // above also shows.
    webtest::SetStoredValue("ShowUpdate", "2");
    server.SetReply(Script, {.body = Answer("1.4", "")});
    RunCheck();
    ASSERT_TRUE(action.isEnabled());
    ASSERT_TRUE(action.isChecked());
    QPointer<TNewVer> window = FindNotification();
    EXPECT_TRUE(window.isNull());

    // Each trigger flips the mark and stores "0" or "1" to match it.
    action.trigger();
    EXPECT_FALSE(action.isChecked());
    EXPECT_EQ(webtest::StoredValue("ShowUpdate"), "0");
    action.trigger();
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(webtest::StoredValue("ShowUpdate"), "1");
    EXPECT_EQ(ShowUpdate, 2); // the value read by this run's check stays in force
}

// Every geometry a window takes, as the window system is told of it.
class GeometryLog : public QObject {
public:
    // Installs itself as an event filter on the watched widget.
    explicit GeometryLog(QWidget* watched) : FWatched(watched) {
        watched->installEventFilter(this);
    }
    std::vector<QRect> rects;

protected:
    // Records only while the widget is visible and only when the geometry differs from the last
    // record, so repeated Move and Resize events for one step count once. Returning false lets
    // every event through.
    bool eventFilter(QObject*, QEvent* event) override {
        if ((event->type() == QEvent::Resize || event->type() == QEvent::Move) &&
            FWatched->isVisible() && (rects.empty() || rects.back() != FWatched->geometry()))
            rects.push_back(FWatched->geometry());
        return false;
    }

private:
    QWidget* FWatched;
};

// The samples of one animation: they keep the final rectangle's centre, change size in one
// direction only, and start (growing) or end (shrinking) far below the window's own size.
void ExpectAnimationAboutTheCentre(const std::vector<QRect>& rects, bool growing) {
    // Centres may differ by one pixel, since odd sizes cannot be centred exactly.
    const QRect full = ExpectedPlace();
    ASSERT_GE(rects.size(), 3u) << "too few steps to be an animation";
    for (size_t i = 0; i < rects.size(); ++i) {
        SCOPED_TRACE(i);
        const QRect& r = rects[i];
        EXPECT_LE(std::abs(r.center().x() - full.center().x()), 1) << r.x() << "," << r.width();
        EXPECT_LE(std::abs(r.center().y() - full.center().y()), 1) << r.y() << "," << r.height();
        EXPECT_TRUE(full.contains(r));
        if (i > 0) {
            const QRect& before = rects[i - 1];
            EXPECT_TRUE(growing ? r.width() >= before.width() && r.height() >= before.height()
                                : r.width() <= before.width() && r.height() <= before.height());
        }
    }
    // The smallest sample is the first when growing and the last when shrinking. It must be under
    // a quarter of the full size, which is below 80 by 17 pixels.
    const QRect& smallest = growing ? rects.front() : rects.back();
    EXPECT_LT(smallest.width(), 320 / 4);
    EXPECT_LT(smallest.height(), 68 / 4);
}

TEST_F(NotificationTest, GrowsFromItsCentreAndShrinksToIt) {
    LatestVersion = QStringLiteral("1.4");
    QPointer<TNewVer> window = new TNewVer;
    window->TimerClose->stop();
    GeometryLog grow(window);
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }, 2000));
    ASSERT_TRUE(WaitUntil([&] { return window->geometry() == ExpectedPlace(); }, 2000));
    // Pumps a little longer, so that resize events still pending are logged.
    testsupport::PumpEvents(30);
    {
        SCOPED_TRACE("growing");
        ExpectAnimationAboutTheCentre(grow.rects, true);
        EXPECT_EQ(grow.rects.back(), ExpectedPlace());
    }

    // A second log, started after growing, so that it holds only the shrinking steps.
    GeometryLog shrink(window);
    // The close countdown ends the window on its eleventh tick.
    for (int tick = 1; tick <= 11; ++tick)
        window->TimerCloseTimer();
    ASSERT_TRUE(WaitUntil([&] { return window.isNull(); }, 2000));
    {
        SCOPED_TRACE("shrinking");
        ExpectAnimationAboutTheCentre(shrink.rects, false);
    }
}

TEST_F(NotificationTest, ClosesOnTheEleventhTickOfARunWideCountdown) {
    // Four ticks, then the button closes the first window early.
    QPointer<TNewVer> first = ShownNotification();
    for (int tick = 1; tick <= 4; ++tick)
        first->TimerCloseTimer();
    first->Button1->click();
    ASSERT_TRUE(WaitUntil([&] { return first.isNull(); }, 2000));

    // The countdown is not reset for a later window: seven more ticks close it.
    QPointer<TNewVer> second = ShownNotification();
    // Ticks 5 to 10 leave the second window open, showing that the count went on from the first
    // window. Pumping after each tick lets a deferred close happen before the check.
    for (int tick = 5; tick <= 10; ++tick) {
        second->TimerCloseTimer();
        testsupport::PumpEvents(5);
        ASSERT_FALSE(second.isNull()) << "closed on tick " << tick;
    }
    // Tick 11 closes it.
    second->TimerCloseTimer();
    EXPECT_TRUE(WaitUntil([&] { return second.isNull(); }, 2000));
}

TEST_F(NotificationTest, DragsWithAnyButtonButTheRightAndNotFromTheLink) {
    TNewVer* window = ShownNotification();
    struct Case {
        const char* name;
        QWidget* handle;
        Qt::MouseButton button;
        bool moves;
    };
    // The right button never drags. The link label and the panel around it never drag.
    const Case cases[] = {
        {"left on the panel", window->Panel1, Qt::LeftButton, true},
        {"middle on the icon", window->Image1, Qt::MiddleButton, true},
        {"left on the heading", window->Label1, Qt::LeftButton, true},
        {"left on the button strip", window->Panel3, Qt::LeftButton, true},
        {"right on the panel", window->Panel1, Qt::RightButton, false},
        {"left on the link", window->Label2, Qt::LeftButton, false},
        {"left beside the link", window->Panel2, Qt::LeftButton, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from where the previous one left the window.
        const QPoint start = window->pos();
        const QPoint grip = c.handle->mapToGlobal(QPoint(2, 2));
        SendMouse(c.handle, QEvent::MouseButtonPress, c.button, grip);
        SendMouse(c.handle, QEvent::MouseMove, c.button, grip + QPoint(-30, 20));
        SendMouse(c.handle, QEvent::MouseMove, c.button, grip + QPoint(-40, 25));
        SendMouse(c.handle, QEvent::MouseButtonRelease, c.button, grip + QPoint(-40, 25));
        // The window follows the last move's offset of (-40, 25) from the press and keeps its
        // size.
        EXPECT_EQ(window->pos(), c.moves ? start + QPoint(-40, 25) : start);
        EXPECT_EQ(window->size(), QSize(320, 68));
        // After the release, moves no longer drag.
        const QPoint after = window->pos();
        SendMouse(c.handle, QEvent::MouseMove, Qt::NoButton, grip + QPoint(50, 50));
        EXPECT_EQ(window->pos(), after);
    }
}

TEST(NotificationLinkAddressTest, OnlyWebAddressesFromTheAnswerAreOpened) {
    webconfig::SetHostForTests(QStringLiteral("www.quentar.com"));
    // The home page expected for the host set on the line before.
    const QString home = QStringLiteral("http://www.quentar.com/");
    // Only http or https addresses with a host pass, and the scheme may be in any case. An empty
    // address, a file path or any other scheme gives the home page, as does an http address
    // without a host.
    const std::pair<QString, QString> cases[] = {
        {"https://dl.example/velmora.exe", "https://dl.example/velmora.exe"},
        {"http://dl.example/a b", "http://dl.example/a b"},
        {"HTTPS://dl.example/x", "HTTPS://dl.example/x"},
        {"", home},
        {"file:///usr/bin/xterm", home},
        {"/usr/bin/xterm", home},
        {"xterm", home},
        {"javascript:alert(1)", home},
        {"ftp://dl.example/x", home},
        {"http:///etc/passwd", home},
        {"smb://server/share/setup.exe", home},
    };
    for (const auto& [address, opened] : cases)
        EXPECT_EQ(NotificationLinkAddress(address), opened) << address.toStdString();
}

TEST_F(NotificationTest, LinkOpensTheDownloadAddressOrTheHomePageThenCloses) {
    // Clicking the link opens the address or the home page, then the window closes and deletes
    // itself.
    const std::pair<QString, QString> cases[] = {
        {"https://dl.example/velmora.exe", "https://dl.example/velmora.exe"},
        {"", webconfig::HomePageUrl()},
        {"file:///bin/sh", webconfig::HomePageUrl()},
    };
    for (const auto& [address, opened] : cases) {
        SCOPED_TRACE(address.toStdString());
        testsupport::ShellRecorder shell;
        // Set before the window is created for each case.
        DownloadURL = address;
        QPointer<TNewVer> window = ShownNotification();
        const QPoint centre = window->Label2->mapToGlobal(window->Label2->rect().center());
        SendMouse(window->Label2, QEvent::MouseButtonPress, Qt::LeftButton, centre);
        SendMouse(window->Label2, QEvent::MouseButtonRelease, Qt::LeftButton, centre);
        EXPECT_EQ(shell.openedUrls, QStringList{opened});
        EXPECT_TRUE(WaitUntil([&] { return window.isNull(); }, 2000));
    }
}

TEST_F(NotificationTest, LinkTakesTheHighlightColourUnderThePointer) {
    TNewVer* window = ShownNotification();
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    ASSERT_NE(highlight, text);
    auto colour = [&] { return window->Label2->palette().color(QPalette::WindowText); };

    // Hovering the link gives it the palette's highlight colour; leaving it restores the
    // window-text colour.
    QCursor::setPos(window->Label2->mapToGlobal(window->Label2->rect().center()));
    if (QCursor::pos() != window->Label2->mapToGlobal(window->Label2->rect().center()))
        GTEST_SKIP() << "this platform cannot place the pointer";
    EXPECT_TRUE(WaitUntil([&] { return colour() == highlight; }, 1000));
    // The whole label counts, not only its text.
    QCursor::setPos(window->Label2->mapToGlobal(QPoint(1, window->Label2->height() - 1)));
    // Waits, then checks that a corner pixel far from the text still keeps the highlight.
    testsupport::PumpEvents(250);
    EXPECT_EQ(colour(), highlight);
    QCursor::setPos(window->Label1->mapToGlobal(QPoint(1, 1)));
    EXPECT_TRUE(WaitUntil([&] { return colour() == text; }, 1000));
}

TEST_F(NotificationTest, DoesNotTakeTheFocusFromTheMainWindow) {
    QWidget mainWindow;
    mainWindow.show();
    mainWindow.activateWindow();
    // Skipped where the window system never makes the window active.
    if (!WaitUntil([&] { return QApplication::activeWindow() == &mainWindow; }, 1000))
        GTEST_SKIP() << "this platform does not activate windows";
    TNewVer* window = ShownNotification();
    testsupport::PumpEvents(50);
    EXPECT_EQ(QApplication::activeWindow(), &mainWindow);
    EXPECT_FALSE(window->isActiveWindow());
}

} // namespace

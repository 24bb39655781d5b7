// Start-up when the program's own version record can't be read: this test program carries
// none. The fallback identity must be in place before the error is shown, and the update check
// must not start while start-up is still showing it.

#include "app/main.h"
#include "core/identity.h"
#include "platform/shell.h"
#include "support/httpserver.h"
#include "support/wait.h"
#include "webservice/check.h"
#include "webservice/postform.h"
#include "webservice/webconfig.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

TAppForm* MainWindowBeingBuilt() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TAppForm*>(widget))
            return form;
    }
    return nullptr;
}

TEST(StartupWithoutVersionRecord, IdentityIsSetBeforeTheErrorAndTheCheckWaitsForStartUp) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    testsupport::HttpServer server;
    webconfig::SetHostForTests(server.HostAndPort());
    SetPostFormCaFileForTests(testsupport::HttpServer::CaCertificateFile());
    ResetUpdateCheckForTests();

    struct TSeen {
        platform::TMsgIcon icon;
        QString company, product, caption, version;
        bool timerRunning = true;
        bool checkStarted = true;
        int requests = -1;
    };
    std::optional<TSeen> seen;
    int boxes = 0;
    platform::TShellHooks hooks;
    hooks.message = [&](QWidget*, platform::TMsgIcon icon, const QString&, const QString&) {
        ++boxes;
        TSeen s{icon, CompanyName, ProductName, CaptionText, VersionText};
        // The user takes a while to read the box; events go on being handled meanwhile.
        testsupport::PumpEvents(1600);
        const TAppForm* form = MainWindowBeingBuilt();
        s.timerRunning = !form || form->TimerChecker->isActive();
        s.checkStarted = CheckStarted;
        s.requests = server.RequestCount();
        seen = s;
    };
    const platform::TShellHooks previous = platform::SetShellHooks(hooks);

    {
        TAppForm form;
        ASSERT_EQ(boxes, 1) << "the unreadable record is reported once";
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->icon, platform::TMsgIcon::Error);
        EXPECT_EQ(seen->company, QStringLiteral("QUENTAR"));
        EXPECT_EQ(seen->product, QStringLiteral("Velmora"));
        EXPECT_EQ(seen->caption, QStringLiteral("QUENTAR - Velmora"));
        EXPECT_EQ(seen->version, QStringLiteral("1.3"));
        EXPECT_FALSE(seen->timerRunning) << "the check's timer runs before start-up is done";
        EXPECT_FALSE(seen->checkStarted);
        EXPECT_EQ(seen->requests, 0);

        // Once start-up is done the timer runs, and the check sends the fallback identity.
        EXPECT_TRUE(form.TimerChecker->isActive());
        EXPECT_EQ(form.windowTitle(), QStringLiteral("QUENTAR - Velmora"));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return server.RequestCount() > 0; }, 10000));
        const testsupport::HttpServer::Request request = server.Requests().front();
        EXPECT_EQ(request.Field(QStringLiteral("appname")), QStringLiteral("QUENTAR - Velmora"));
        EXPECT_EQ(request.Field(QStringLiteral("version")), QStringLiteral("1.3"));
        EXPECT_TRUE(testsupport::WaitUntil([] { return CheckFinished.load(); }, 20000));
        // The worker is joined on the main thread after it has ended; leaving before that
        // would leave its thread behind.
        EXPECT_TRUE(testsupport::WaitUntil([] { return !TChecker::AnyAlive(); }, 20000));
    }
    platform::SetShellHooks(previous);
}

} // namespace

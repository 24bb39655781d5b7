#include "app/program.h"

#include "app/main.h"
#include "platform/errorreport.h"
#include "platform/instancelock.h"
#include "platform/termination.h"
#include "webservice/check.h"

#include <cstdio>
#include <cstdlib>

int RunVelmora(int argc, char** argv, const std::function<void(TAppForm&)>& shown) {
    // Marks the running instance; never keeps a second copy from starting.
    const platform::TInstanceLock instance(QStringLiteral("QUENTAR_Velmora"));

    TVelmoraApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));

    // A logout, kill or Ctrl+C is a close of the window. Open dialogs and message boxes (each
    // with an event loop of its own) close with it, and quit() ends those loops too. Caught from
    // before the window exists: its creation may already wait in a message box.
    bool endRequested = false;
    platform::CatchTerminationSignals([&endRequested](int) {
        endRequested = true;
        QApplication::closeAllWindows();
        QApplication::quit();
    });

    int exitCode = 0;
    {
        // The window's destructor stops a running converter and waits for it.
        TAppForm appForm;
        appForm.show();
        if (shown)
            shown(appForm);
        if (!endRequested)
            exitCode = QApplication::exec();
        // From here on a signal only waits in its pipe: the window is going anyway.
        platform::CatchTerminationSignals({});
    }

    // The update check is never waited for. While its thread still runs (it goes on for a
    // moment after CheckFinished, and its disposal may not have been reached), the application's
    // and the libraries' exit-time destructors would pull the ground from under it, so leave
    // without them: everything of ours that must reach the disk already has.
    if (TChecker::AnyAlive()) {
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    return exitCode;
}

#pragma once

#include <functional>

// The requests to end that reach a desktop program as signals: SIGTERM (a logout, kill, a
// service manager), SIGINT (Ctrl+C in the terminal that started it) and SIGHUP (that terminal
// closing). Without a handler each ends the program on the spot, with none of its clean-up.
namespace platform {

// From now until the program ends, SIGTERM, SIGINT and SIGHUP no longer end the program: each
// arrival runs onSignal(signal) on the main thread, from its event loop (a nested one
// included), in the order of arrival. The handler itself only writes the signal's number into a
// pipe (a self-pipe; nothing else is safe inside a handler), which a socket notifier watches;
// handled signals do not reach the children, whose dispositions go back to the defaults at
// exec. Called again, it replaces onSignal; an empty onSignal ignores the signals. Main thread
// only, with an application object in place. Returns false, changing nothing, when the pipe or
// the handlers cannot be set up.
bool CatchTerminationSignals(std::function<void(int signal)> onSignal);

} // namespace platform

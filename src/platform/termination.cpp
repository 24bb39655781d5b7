#include "platform/termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 until the handlers are in place.
volatile sig_atomic_t WriteEnd = -1;

// Async-signal-safe: one write into a non-blocking pipe. A full pipe drops the byte, which
// loses nothing: plenty of earlier requests wait there already.
void OnSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    if (WriteEnd >= 0) {
        ssize_t written;
        do {
            written = ::write(WriteEnd, &byte, 1);
        } while (written < 0 && errno == EINTR);
    }
    errno = savedErrno;
}

struct TState {
    int readEnd = -1;
    QSocketNotifier* notifier = nullptr;
    std::function<void(int)> onSignal;
};

TState& State() {
    // Never destroyed: a signal may arrive while the program's statics go.
    static TState* const state = new TState;
    return *state;
}

void TakeSignals() {
    TState& state = State();
    unsigned char bytes[64];
    for (;;) {
        const ssize_t got = ::read(state.readEnd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; ++i) {
            // The handler may replace itself; a copy runs.
            const std::function<void(int)> handler = state.onSignal;
            if (handler)
                handler(int(bytes[i]));
        }
    }
}

} // namespace

bool CatchTerminationSignals(std::function<void(int signal)> onSignal) {
    TState& state = State();
    if (state.notifier) {
        state.onSignal = std::move(onSignal);
        return true;
    }
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0)
        return false;
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // Calls that a signal interrupts start again where they can, in every thread.
    action.sa_flags = SA_RESTART;
    state.readEnd = fds[0];
    state.onSignal = std::move(onSignal);
    WriteEnd = fds[1];
    state.notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, app);
    QObject::connect(state.notifier, &QSocketNotifier::activated, state.notifier,
                     [] { TakeSignals(); });
    for (const int signal : Signals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

} // namespace platform

// The other side of the tests of what becomes of a child when the program that started it ends:
//   process_helper start <signal> <threads> <command line>
//       starts <threads> busy threads (a program's own threads end one by one as it dies), then
//       the command as a child through the process layer with <signal> as its end signal
//       (TChildStartup::EndSignal); prints the child's pid on a line of its own and sleeps until
//       it is killed.
//   process_helper count-term
//       counts the SIGTERMs it receives; one second after the first it exits with their number.
#include "platform/process.h"

#include <QString>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace {

volatile sig_atomic_t Terms = 0;

void CountTerm(int) {
    Terms = Terms + 1;
}

int CountTerms() {
    struct sigaction action {};
    action.sa_handler = &CountTerm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    while (Terms == 0)
        ::pause();
    timespec left{1, 0};
    while (::nanosleep(&left, &left) != 0) {
    }
    return Terms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "count-term") == 0)
        return CountTerms();
    if (argc != 5 || std::strcmp(argv[1], "start") != 0)
        return 2;
    // Busy threads: as the program dies each must be scheduled to end, so they end one by one.
    static std::atomic<unsigned long> spins{0};
    for (int i = std::atoi(argv[3]); i > 0; --i)
        std::thread([] {
            for (;;)
                spins.fetch_add(1, std::memory_order_relaxed);
        }).detach();
    platform::TChildStartup startup;
    startup.EndSignal = std::atoi(argv[2]);
    startup.CommandLine = QString::fromLocal8Bit(argv[4]);
    // Left running when this program ends: the object is never destroyed.
    auto* child = new platform::TChildProcess;
    if (const int error = child->Start(startup))
        return error;
    std::printf("%d\n", int(child->Pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

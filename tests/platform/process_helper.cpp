// A program that starts one child through the process layer and then waits to be ended, for the
// tests of what becomes of a child when the program that started it ends:
//   process_helper <parent-death signal> <command line>
// prints the child's pid on a line of its own, then sleeps until it is killed.
#include "platform/process.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    platform::TChildStartup startup;
    startup.ParentDeathSignal = std::atoi(argv[1]);
    startup.CommandLine = QString::fromLocal8Bit(argv[2]);
    // Left running when this program ends: the object is never destroyed.
    auto* child = new platform::TChildProcess;
    if (const int error = child->Start(startup))
        return error;
    std::printf("%d\n", int(child->Pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

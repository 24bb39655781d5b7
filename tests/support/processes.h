#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

// What the tests of child processes look at in /proc, and how they write a shell command.
namespace testsupport {

// A command line that runs the script with sh, quoted by the platform's rules.
QString Sh(const QString& script);
// The state letter of a process ('Z' for a zombie), or 0 when it is gone.
char ProcessState(pid_t pid);
// Threads of the process runner ("dos-worker", "dos-reader") alive in this process. The process
// layer's reaper, which collects children left running, stays for the program's life.
int RunnerThreads();
// Children of this process, alive or zombie.
QList<pid_t> Children();
// The resident memory of this process (VmRSS), in kB; -1 when it can't be read.
qint64 ResidentKb();

} // namespace testsupport

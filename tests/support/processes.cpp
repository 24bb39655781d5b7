/*
 * Reads this process's /proc entries to report a process's state, the runner threads alive, the
 * children of every thread and the resident memory; Sh() builds a shell command line with the
 * platform's quoting.
 */
#include "support/processes.h"

#include "platform/cmdline.h"

#include <QDir>
#include <QFile>

namespace testsupport {

namespace {

QStringList Tasks() {
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

QString Sh(const QString& script) {
    return QStringLiteral("sh -c ") + platform::QuoteArgument(script);
}

char ProcessState(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The name in parentheses may hold anything; the state follows the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    // After "name) " comes the state letter, so it sits two bytes past the last ')'; a file too
    // short for that gives 0.
    return close > 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}

int RunnerThreads() {
    int count = 0;
    for (const QString& task : Tasks()) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // comm holds a thread's name, so threads are counted by the "dos-" prefix.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("dos-"))
            ++count;
    }
    return count;
}

QList<pid_t> Children() {
    QList<pid_t> result;
    for (const QString& task : Tasks()) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        // Each thread keeps its own children list, space-separated, so the children of all threads
        // are gathered.
        for (const QByteArray& pid : children.readAll().split(' '))
            if (!pid.trimmed().isEmpty())
                result.append(pid_t(pid.trimmed().toInt()));
    }
    return result;
}

qint64 ResidentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

} // namespace testsupport

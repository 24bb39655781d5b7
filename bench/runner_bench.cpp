// The process runner's speed: throughput against QProcess and a bare read loop, the delay of a
// line from the child's write to OnNewLine, how often the runner wakes while the child is
// silent, and how the main thread fares while a child floods it. A small timed program: it needs
// the Qt event loop that delivers the runner's events.
#include "doscommand/doscommand.h"
#include "loadaverage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so posix_spawn can hand the child this process's environment.
extern char** environ;

namespace {

// Shared by every child command line and by LineCheck::Complete; in lines mode the child writes
// 101 bytes a line (100 characters and a newline), so a run moves about 20.2 MB.
constexpr long Lines = 200000;
const QString Child = QStringLiteral(RUNNER_CHILD);

// Same clock as the child's NowNs, so a timestamp the child prints can be subtracted from this
// process's time on the same machine.
long long NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Checks that numbered lines arrive once each and in order.
struct LineCheck {
    long next = 0;
    bool ok = true;
    // A line passes when it has exactly 100 characters and its first nine characters parse to the
    // expected number, e.g. "000000042 xxx…" gives 42. next advances even after a failure, and ok
    // never turns true again.
    void See(QStringView line) {
        if (line.size() != 100 || line.left(9).toLong() != next)
            ok = false;
        ++next;
    }
    // Extra or missing lines both fail, because next must end at exactly Lines.
    bool Complete() const { return ok && next == Lines; }
};

double RunnerThroughput(bool& ok) {
    TDosCommand runner;
    LineCheck check;
    QEventLoop loop;
    // Only otEntireLine deliveries are checked; other output types are ignored.
    runner.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type == otEntireLine)
            check.See(line);
    });
    // Quitting the loop here makes loop.exec() return once the run has ended, which stops the
    // clock.
    runner.SetOnTerminated([&](TDosCommand*) { loop.quit(); });
    runner.SetCommandLine(Child + QStringLiteral(" lines %1").arg(Lines));
    QElapsedTimer clock;
    clock.start();
    runner.Execute();
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // A run counts as good only if every line came in order and the runner's end status is
    // esProcess.
    ok = check.Complete() && runner.EndStatus() == esProcess;
    return ms;
}

double QProcessThroughput(bool& ok) {
    QProcess process;
    // Merged channels make stderr arrive through readyRead as well, as stdout does.
    process.setProcessChannelMode(QProcess::MergedChannels);
    LineCheck check;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::readyRead, [&] {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine();
            // canReadLine guarantees a full line, so readLine's result ends in '\n'; size() - 1
            // drops it before the check.
            check.See(QString::fromUtf8(line.constData(), line.size() - 1));
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    process.start(Child, {QStringLiteral("lines"), QString::number(Lines)});
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    ok = check.Complete();
    return ms;
}

double BareReadLoop(bool& ok) {
    QElapsedTimer clock;
    clock.start();
    int fds[2];
    // O_CLOEXEC keeps the read end out of the child; the dup2 onto fd 1 gives the child a copy of
    // the write end without that flag, so it still reaches the child as stdout.
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const QByteArray program = Child.toLocal8Bit();
    const QByteArray count = QByteArray::number(qlonglong(Lines));
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("lines"),
                    const_cast<char*>(count.constData()), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    static char buffer[1 << 16];
    long lines = 0;
    for (;;) {
        // The 64 KiB buffer is static, so it stays off the stack.
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // Zero is end of file and a negative value is an error; either ends the count.
        if (got <= 0)
            break;
        // Each newline found counts one line; ++p moves past it so memchr searches the rest of the
        // filled part of the buffer.
        for (const char* p = buffer;
             (p = static_cast<const char*>(std::memchr(p, '\n', size_t(buffer + got - p)))); ++p)
            ++lines;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = lines == Lines;
    return double(clock.nsecsElapsed()) / 1e6;
}

// Takes the vector by value and sorts that copy; with five samples it returns index 2, the true
// median.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Throughput() {
    std::vector<double> runner, qprocess, bare;
    bool allOk = true;
    // Interleaving the three methods in each round spreads any change in machine load over all of
    // them alike.
    for (int round = 0; round < 5; ++round) {
        bool ok = false;
        runner.push_back(RunnerThroughput(ok));
        allOk = allOk && ok;
        qprocess.push_back(QProcessThroughput(ok));
        allOk = allOk && ok;
        bare.push_back(BareReadLoop(ok));
        allOk = allOk && ok;
    }
    const double r = Median(runner), q = Median(qprocess), b = Median(bare);
    std::printf("throughput, %ld lines of 100 characters (median of 5)\n", Lines);
    std::printf("  runner (Execute to OnTerminated)  %8.1f ms\n", r);
    std::printf("  QProcess readyRead + readLine     %8.1f ms\n", q);
    std::printf("  bare read loop                    %8.1f ms\n", b);
    std::printf("  runner / QProcess = %.2f (goal <= 1.25); runner / bare loop = %.2f\n", r / q,
                r / b);
    std::printf("  every line exactly once, in order: %s\n", allOk ? "yes" : "NO");
}

void Latency() {
    constexpr int Count = 500;
    TDosCommand runner;
    std::vector<double> delays;
    QEventLoop loop;
    runner.SetOnNewLine([&](TDosCommand*, const QString& line, TOutputType type) {
        if (type == otEntireLine)
            delays.push_back(double(NowNs() - line.toLongLong()) / 1e6);
    });
    runner.SetOnTerminated([&](TDosCommand*) { loop.quit(); });
    // The child sleeps 20 ms, then prints its monotonic time in ns; each delay is the receive time
    // minus that stamp. With 500 lines, p99 is the sorted value at index 495.
    runner.SetCommandLine(Child + QStringLiteral(" ticks %1 20").arg(Count));
    runner.Execute();
    loop.exec();
    std::sort(delays.begin(), delays.end());
    // Guards the indexing below when no line arrived.
    if (delays.empty())
        return;
    std::printf("latency, child write to OnNewLine on the main thread, %zu lines every 20 ms\n",
                delays.size());
    std::printf("  median %.3f ms (goal < 2), p99 %.3f ms (goal < 10), max %.3f ms\n",
                delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back());
}

// A child that floods ffmpeg's timestamp warnings for 10 s, with a handler that takes about as
// long per line as the main window's (10 us): how long the main thread goes without running a
// timer (largest gap between the ticks of a 10 ms timer), how many lines get through, and how
// long Stop takes to end the run.
void Flood() {
    constexpr int Seconds = 10;
    TDosCommand runner;
    QEventLoop loop;
    long lines = 0;
    runner.SetOnNewLine([&](TDosCommand*, const QString&, TOutputType type) {
        if (type != otEntireLine)
            return;
        ++lines;
        // Spins for 10 µs rather than sleeping, so the main thread is truly busy for that time on
        // each line.
        const long long until = NowNs() + 10000;
        while (NowNs() < until) {
        }
    });
    runner.SetOnTerminated([&](TDosCommand*) { loop.quit(); });
    // The child floods for 15 s, so it is still writing when Stop fires at 10 s; the Stop-to-end
    // time therefore covers ending a live child.
    runner.SetCommandLine(Child + QStringLiteral(" flood %1").arg(Seconds + 5));
    std::vector<double> gaps;
    long long lastTick = 0;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const long long now = NowNs();
        // lastTick is 0 until the first tick, which only sets the start and records no gap.
        if (lastTick)
            gaps.push_back(double(now - lastTick) / 1e6);
        lastTick = now;
    });
    long long stopAt = 0;
    QTimer::singleShot(Seconds * 1000, [&] {
        stopAt = NowNs();
        runner.Stop();
    });
    runner.Execute();
    ticks.start();
    loop.exec();
    const double stopMs = double(NowNs() - stopAt) / 1e6;
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty())
        return;
    std::printf("flood, ffmpeg's warnings for %d s, handler 10 us a line, 10 ms timer\n", Seconds);
    std::printf("  %ld lines (%.0f a second); timer gaps median %.1f ms, p99 %.1f ms, largest "
                "%.1f ms; Stop to end %.1f ms\n",
                lines, double(lines) / Seconds, gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100],
                gaps.back(), stopMs);
}

// Voluntary context switches of every thread of this process, by thread id.
std::vector<std::pair<QString, long>> Switches() {
    std::vector<std::pair<QString, long>> result;
    for (const QString& tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Each thread has its own status file under /proc/self/task.
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(tid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        QString name;
        long switches = 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                name = QString::fromLatin1(line.mid(5).trimmed());
            if (line.startsWith("voluntary_ctxt_switches:"))
                switches = line.mid(24).trimmed().toLong();
        }
        // The thread id leads the key, so the same thread can be matched between two snapshots.
        result.emplace_back(tid + QLatin1Char(' ') + name, switches);
    }
    return result;
}

void IdleCost() {
    TDosCommand runner;
    QEventLoop loop;
    runner.SetOnTerminated([&](TDosCommand*) { loop.quit(); });
    // The child stays silent for 7 s; the snapshots at 1 s and 6 s give a 5 s window that starts
    // after startup and ends before the child exits.
    runner.SetCommandLine(Child + QStringLiteral(" silent 7"));
    runner.Execute();
    std::vector<std::pair<QString, long>> before, after;
    QTimer::singleShot(1000, [&] { before = Switches(); });
    QTimer::singleShot(6000, [&] { after = Switches(); });
    loop.exec();
    std::printf("idle cost, silent child, wake-ups per thread over 5 s\n");
    // Only threads present in both snapshots are printed, each with its increase.
    for (const auto& [thread, count] : after)
        for (const auto& [thread0, count0] : before)
            if (thread == thread0)
                std::printf("  %-28s %ld\n", qPrintable(thread), count - count0);
    std::printf("  (the main thread's count includes the two measuring timers)\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PrintLoadAverage();
    const QStringList args = app.arguments();
    // With no arguments every measurement runs except runner-only, which runs only when it is
    // named.
    const bool all = args.size() < 2;
    if (all || args.contains(QStringLiteral("throughput")))
        Throughput();
    if (args.contains(QStringLiteral("runner-only"))) { // for profiling
        bool ok = false;
        for (int i = 0; i < 5; ++i)
            std::printf("runner %.1f ms\n", RunnerThroughput(ok));
    }
    if (all || args.contains(QStringLiteral("latency")))
        Latency();
    if (all || args.contains(QStringLiteral("idle")))
        IdleCost();
    if (all || args.contains(QStringLiteral("flood")))
        Flood();
    return 0;
}

#include "platform/process.h"

#include "platform/cmdline.h"

#include <QFile>
#include <QHash>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers, and older
// libraries have no wrappers at all.
int PidFdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0u));
}

int PidFdSendSignal(int pidfd, int signal) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

void CloseOnce(int fd) noexcept {
    // Linux releases the descriptor even when close() reports EINTR; retrying could close a
    // descriptor that another thread has just been given.
    if (fd >= 0)
        ::close(fd);
}

// Collects a child without waiting. Returns true when it has been collected (status set), false
// while it still runs. A child that someone else collected (SIGCHLD set to SIG_IGN makes the
// kernel do so) counts as collected with exit code 0 once its pidfd reports the end.
bool TryCollect(int pidfd, siginfo_t& info) {
    info = {};
    int result;
    do {
        result = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return info.si_pid != 0;
    if (errno != ECHILD)
        return false;
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    info = {};
    info.si_code = CLD_EXITED;
    info.si_status = 0;
    return true;
}

// Children whose TChildProcess went away while they still ran. One background thread waits on
// all their pidfds and collects each when it ends. The thread and its state live until the
// program ends; the thread holds a reference of its own, so static destruction cannot pull the
// state from under it.
class TReaper {
public:
    static void Adopt(int pidfd) {
        static const std::shared_ptr<TReaper> reaper = std::make_shared<TReaper>();
        reaper->Add(reaper, pidfd);
    }

    ~TReaper() { CloseOnce(FWake); }

private:
    void Add(const std::shared_ptr<TReaper>& self, int pidfd) {
        std::lock_guard<std::mutex> guard(FLock);
        FPidFds.push_back(pidfd);
        if (!FStarted) {
            try {
                if (FWake < 0)
                    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (FWake >= 0) {
                    std::thread(&TReaper::Run, self).detach();
                    FStarted = true;
                }
            } catch (const std::system_error&) {
                // No thread to be had now: the list is swept on every later adoption instead.
            }
        }
        if (FStarted) {
            const std::uint64_t one = 1;
            ssize_t written;
            do {
                written = ::write(FWake, &one, sizeof one);
            } while (written < 0 && errno == EINTR);
        } else {
            SweepLocked();
        }
    }

    void SweepLocked() {
        for (auto it = FPidFds.begin(); it != FPidFds.end();) {
            siginfo_t info;
            if (TryCollect(*it, info)) {
                CloseOnce(*it);
                it = FPidFds.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void Run(std::shared_ptr<TReaper> self) {
        // Started from whichever thread first leaves a child behind (a runner's worker, say):
        // without a name of its own it would pass for that thread in /proc and in debuggers.
        pthread_setname_np(pthread_self(), "child-reaper");
        self->Loop();
    }

    void Loop() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            {
                std::lock_guard<std::mutex> guard(FLock);
                fds.push_back({FWake, POLLIN, 0});
                for (int pidfd : FPidFds)
                    fds.push_back({pidfd, POLLIN, 0});
            }
            if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0)
                continue; // EINTR; nothing else can go wrong with these descriptors
            if (fds[0].revents) {
                std::uint64_t count;
                while (::read(FWake, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
            bool anyEnded = false;
            for (size_t i = 1; i < fds.size(); ++i)
                anyEnded = anyEnded || fds[i].revents != 0;
            if (anyEnded) {
                std::lock_guard<std::mutex> guard(FLock);
                SweepLocked();
            }
        }
    }

    std::mutex FLock;
    std::vector<int> FPidFds;
    int FWake = -1;
    bool FStarted = false;
};

bool HasNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

// The part of an environment entry before its '='. Windows keeps entries such as "=C:=C:\" whose
// name begins with '=', so the search starts after the first character. Entries without '='
// have no name and are never matched.
QByteArray EntryName(const QByteArray& entry) {
    const qsizetype eq = entry.indexOf('=', 1);
    return eq < 0 ? QByteArray() : entry.left(eq);
}

QByteArray EntryName(const char* entry) {
    const char* eq = entry[0] ? std::strchr(entry + 1, '=') : nullptr;
    return eq ? QByteArray(entry, eq - entry) : QByteArray();
}

// Runs the starts of every child on one thread of this module that lives as long as the
// program. The kernel sends a child's parent-death signal when the thread that started it ends,
// not the process: a child started from a runner's worker would be signalled at the end of that
// run (or of a thread that merely started it), one started here only when the program ends.
class TSpawner {
public:
    // Runs job on the spawner's thread and returns its result; EAGAIN when the thread cannot
    // be had.
    static int Run(const std::function<int()>& job) {
        // Never destroyed: a child may be started while the program's statics go.
        static TSpawner* const spawner = new TSpawner;
        return spawner->Submit(job);
    }

private:
    struct TRequest {
        const std::function<int()>* job;
        int result = 0;
        bool done = false;
    };

    int Submit(const std::function<int()>& job) {
        std::unique_lock lock(FLock);
        if (!FStarted) {
            try {
                std::thread(&TSpawner::Loop, this).detach();
                FStarted = true;
            } catch (const std::system_error&) {
                return EAGAIN;
            }
        }
        TRequest request{&job};
        FRequests.push_back(&request);
        FChanged.notify_all();
        FChanged.wait(lock, [&] { return request.done; });
        return request.result;
    }

    void Loop() {
        pthread_setname_np(pthread_self(), "child-spawner");
        // No signal is ever handled here: the thread only starts children, and a handler that
        // ran between fork and the child's own set-up would run in the child as well.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(FLock);
        for (;;) {
            FChanged.wait(lock, [&] { return !FRequests.empty(); });
            TRequest* const request = FRequests.front();
            FRequests.pop_front();
            lock.unlock();
            const int result = (*request->job)();
            lock.lock();
            request->result = result;
            request->done = true;
            FChanged.notify_all();
        }
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TRequest*> FRequests;
    bool FStarted = false;
};

// Everything the child needs between fork and exec, made before the fork: the child may only
// make system calls then (the parent has other threads, whose locks it copied taken).
struct TChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int streams[3] = {-1, -1, -1}; // above 2, or -1 for /dev/null
    const char* directory = nullptr; // nullptr: the parent's
    int parentDeathSignal = 0;
    pid_t parent = 0;
    int report = -1; // the write end of the error pipe, close-on-exec
};

// Closes every descriptor from first up to last (inclusive).
void CloseRange(unsigned first, unsigned last) noexcept {
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0u) == 0)
        return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit{};
    unsigned end = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur - 1 < end)
        end = unsigned(limit.rlim_cur - 1);
    for (unsigned fd = first; fd <= end && fd != UINT_MAX; ++fd)
        ::close(int(fd));
}

// The child's side, between fork and exec: async-signal-safe calls only. Every signal is
// blocked on entry (the parent blocked them around the fork).
[[noreturn]] void RunChild(const TChildPlan& plan) noexcept {
    int step = 0;
    // Dispositions back to the defaults while nothing can arrive: a handler of the parent
    // must not run in the child, and "ignore" would survive exec (a converter with SIGPIPE
    // ignored would not end when its reader goes away).
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &byDefault, nullptr); // SIGKILL, SIGSTOP and glibc's own refuse
    if (plan.parentDeathSignal > 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0)
            goto failed;
        // The program may have ended before the tie was made: then nothing would send it.
        if (::getppid() != plan.parent)
            ::_exit(128 + plan.parentDeathSignal);
    }
    if (::setsid() < 0)
        goto failed;
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    for (step = 0; step < 3; ++step) {
        int fd = plan.streams[step];
        if (fd < 0) {
            fd = ::open("/dev/null", step == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0)
                goto failed;
            if (fd == step)
                continue;
            if (::dup2(fd, step) < 0)
                goto failed;
            ::close(fd);
        } else if (::dup2(fd, step) < 0) {
            goto failed;
        }
    }
    if (plan.directory && ::chdir(plan.directory) != 0)
        goto failed;
    // Descriptors that other threads opened without close-on-exec would otherwise slip into
    // the program; the error pipe closes itself at exec.
    CloseRange(3, unsigned(plan.report) - 1);
    CloseRange(unsigned(plan.report) + 1, UINT_MAX);
    ::execve(plan.program, plan.argv, plan.envp);
failed:
    const int error = errno;
    ssize_t written;
    do {
        written = ::write(plan.report, &error, sizeof error);
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

// A pipe whose ends are close-on-exec, the write end above the standard streams (a child
// reports through it after it has put its own streams in place).
int MakeReportPipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return errno;
    if (fds[1] <= 2) {
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fds[1]);
        if (moved < 0) {
            ::close(fds[0]);
            return error;
        }
        fds[1] = moved;
    }
    return 0;
}

// Reads exactly one int; false at the end of the pipe.
bool ReadInt(int fd, int& value) {
    ssize_t got;
    do {
        got = ::read(fd, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(sizeof value);
}

void WriteInt(int fd, int value) noexcept {
    ssize_t written;
    do {
        written = ::write(fd, &value, sizeof value);
    } while (written < 0 && errno == EINTR);
}

void WaitForPid(pid_t pid, int* status) noexcept {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// The minder of one child: a copy of this process (one thread only, like every fork) that is
// the child's parent, so that the child's parent-death signal comes exactly once. The kernel
// sends it each time the child's parent changes: a parent with many threads hands its children
// from thread to thread as they end, and a converter that counts more than three requests to
// end gives up at once, without writing the end of its file. The minder ends with the program
// (SIGKILL as its own parent-death signal), collects the child when it ends and reports how
// through the status pipe. Async-signal-safe calls only; every signal stays blocked.
[[noreturn]] void RunMinder(TChildPlan plan, int status, int hold) noexcept {
    ::prctl(PR_SET_NAME, "child-minder");
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
        WriteInt(status, -ESRCH);
        ::_exit(1);
    }
    plan.parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
        RunChild(plan);
    if (child < 0) {
        WriteInt(status, -errno);
        ::_exit(1);
    }
    // Nothing of the program's stays open here: not the child's streams (a pipe must see its end
    // when the child goes), nor the error pipe, which must close when the child's program runs.
    const unsigned low = unsigned(status < hold ? status : hold);
    const unsigned high = unsigned(status < hold ? hold : status);
    if (low > 0)
        CloseRange(0, low - 1);
    CloseRange(low + 1, high - 1);
    CloseRange(high + 1, UINT_MAX);
    WriteInt(status, int(child));
    // The child is collected (its pid freed) only once the program holds a handle of its own
    // on it: the program closes its end of this pipe then.
    char byte;
    while (::read(hold, &byte, 1) != 0 && errno == EINTR) {
    }
    int wait = 0;
    WaitForPid(child, &wait);
    WriteInt(status, wait);
    ::_exit(0);
}

// A started child: its pid and pidfd, and, when it has a minder, the minder's pidfd and the read
// end of its status pipe.
struct TStarted {
    pid_t pid = 0;
    int pidfd = -1;
    int minder = -1;
    int status = -1;
};

// One descriptor of ForkAndExec, closed when it goes unless released.
struct TOwnedFd {
    int fd = -1;
    TOwnedFd() = default;
    TOwnedFd(const TOwnedFd&) = delete;
    TOwnedFd& operator=(const TOwnedFd&) = delete;
    ~TOwnedFd() { Close(); }
    void Close() noexcept {
        CloseOnce(fd);
        fd = -1;
    }
    int Release() noexcept {
        const int value = fd;
        fd = -1;
        return value;
    }
};

bool MakePipe(TOwnedFd& read, TOwnedFd& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
}

// Starts the child of plan on the calling thread, directly (no parent-death signal) or through
// a minder. Returns 0, or the error number.
int ForkAndExec(TChildPlan plan, TStarted& started) {
    TOwnedFd reportRead, reportWrite, statusRead, statusWrite, holdRead, holdWrite;
    {
        int report[2];
        if (const int error = MakeReportPipe(report))
            return error;
        reportRead.fd = report[0];
        reportWrite.fd = report[1];
    }
    const bool minded = plan.parentDeathSignal > 0;
    if (minded && (!MakePipe(statusRead, statusWrite) || !MakePipe(holdRead, holdWrite)))
        return errno;
    plan.report = reportWrite.fd;
    plan.parent = ::getpid();

    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t forked = ::fork();
    if (forked == 0) {
        if (minded)
            RunMinder(plan, statusWrite.fd, holdRead.fd);
        RunChild(plan);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    reportWrite.Close();
    statusWrite.Close();
    holdRead.Close();
    if (forked < 0)
        return forkError;
    // On a failure the child (or the minder, which then ends with the child) is collected.
    const auto fail = [&](int error) {
        holdWrite.Close(); // lets the minder go on
        WaitForPid(forked, nullptr);
        return error;
    };

    pid_t child = forked;
    if (minded) {
        int answer = 0;
        if (!ReadInt(statusRead.fd, answer))
            return fail(ECHILD);
        if (answer < 0)
            return fail(-answer);
        child = pid_t(answer);
    }
    int childError = 0;
    if (ReadInt(reportRead.fd, childError)) // the program never ran
        return fail(childError != 0 ? childError : ECHILD);

    // Nobody but the child's parent can collect it before this (a minder waits for the hold
    // pipe to close), so the pidfd names it.
    TOwnedFd pidfd;
    pidfd.fd = PidFdOpen(child);
    if (pidfd.fd < 0) {
        const int error = errno;
        ::kill(child, SIGKILL);
        return fail(error);
    }
    if (minded) {
        holdWrite.Close();
        // Our own child: its pidfd can't fail but for want of descriptors; the minder ends
        // once the child has.
        started.minder = PidFdOpen(forked);
        if (started.minder < 0) {
            const int error = errno;
            ::kill(child, SIGKILL);
            return fail(error);
        }
        started.status = statusRead.Release();
    }
    started.pid = child;
    started.pidfd = pidfd.Release();
    return 0;
}

// A descriptor that the caller gave for a standard stream, moved above 2 when needed so that
// putting the three into place in the child cannot overwrite one with another.
struct TStreamSource {
    int FFd = -1;
    int FOwnedCopy = -1;
    ~TStreamSource() { CloseOnce(FOwnedCopy); }

    int Prepare(int fd) {
        FFd = fd;
        if (fd >= 0 && fd <= 2) {
            FOwnedCopy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (FOwnedCopy < 0)
                return errno;
            FFd = FOwnedCopy;
        }
        return 0;
    }
};

} // namespace

std::optional<int> NiceForCreationFlags(std::uint32_t creationFlags) {
    // Lowest priority first: that is the one kept when several classes are given.
    if (creationFlags & 0x40)
        return 19;
    if (creationFlags & 0x4000)
        return 10;
    if (creationFlags & 0x20)
        return 0;
    if (creationFlags & 0x8000)
        return -5;
    if (creationFlags & 0x80)
        return -10;
    if (creationFlags & 0x100)
        return -20;
    return std::nullopt;
}

TChildProcess::~TChildProcess() {
    if (FPid <= 0)
        return;
    if (ExitCode() == STILL_ACTIVE) {
        if (FMinderPidFd < 0) {
            TReaper::Adopt(FPidFd);
            return;
        }
        // The minder collects the child; the reaper collects the minder, which ends with it.
        TReaper::Adopt(FMinderPidFd);
        CloseOnce(FStatusFd);
    }
    CloseOnce(FPidFd);
}

int TChildProcess::Start(const TChildStartup& startup) {
    if (FPid > 0)
        return EBUSY;
    if (HasNul(startup.CommandLine) || HasNul(startup.CurrentDir))
        return EINVAL;
    for (const QString& line : startup.Environment) {
        if (HasNul(line))
            return EINVAL;
    }

    // Everything the child needs is built here, before it exists.
    const QStringList arguments = SplitCommandLine(startup.CommandLine);
    if (arguments.isEmpty())
        return ENOENT;
    const QString program = FindProgram(arguments.first());
    if (program.isEmpty())
        return ENOENT;
    const QByteArray programPath = QFile::encodeName(program);
    const QByteArray directory = QFile::encodeName(startup.CurrentDir);

    std::vector<QByteArray> argumentBytes;
    argumentBytes.reserve(size_t(arguments.size()));
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(argumentBytes.size() + 1);
    for (QByteArray& bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> addedLines;
    std::vector<char*> envp;
    char** environment = environ;
    if (!startup.Environment.isEmpty()) {
        addedLines.reserve(size_t(startup.Environment.size()));
        QHash<QByteArray, size_t> lastLineOfName;
        for (const QString& line : startup.Environment) {
            addedLines.push_back(line.toLocal8Bit());
            const QByteArray name = EntryName(addedLines.back());
            if (!name.isEmpty())
                lastLineOfName.insert(name, addedLines.size() - 1);
        }
        for (char** entry = environ; entry && *entry; ++entry) {
            if (!lastLineOfName.contains(EntryName(*entry)))
                envp.push_back(*entry);
        }
        for (size_t i = 0; i < addedLines.size(); ++i) {
            const QByteArray name = EntryName(addedLines[i]);
            if (name.isEmpty() || lastLineOfName.value(name) == i)
                envp.push_back(addedLines[i].data());
        }
        envp.push_back(nullptr);
        environment = envp.data();
    }

    TStreamSource sources[3];
    const int wanted[3] = {startup.StdIn, startup.StdOut, startup.StdErr};
    for (int i = 0; i < 3; ++i) {
        if (const int error = sources[i].Prepare(wanted[i]))
            return error;
    }

    TChildPlan plan;
    plan.program = programPath.constData();
    plan.argv = argv.data();
    plan.envp = environment;
    for (int i = 0; i < 3; ++i)
        plan.streams[i] = sources[i].FFd;
    plan.directory = directory.isEmpty() ? nullptr : directory.constData();
    plan.parentDeathSignal = startup.ParentDeathSignal;

    TStarted started;
    if (const int error = TSpawner::Run([&plan, &started] { return ForkAndExec(plan, started); }))
        return error;
    FPid = started.pid;
    FPidFd = started.pidfd;
    FMinderPidFd = started.minder;
    FStatusFd = started.status;
    FKillSent = false;
    FReaped = false;
    FExitCode = 0;
    const pid_t pid = started.pid;

    if (const std::optional<int> nice = NiceForCreationFlags(startup.CreationFlags))
        ::setpriority(PRIO_PROCESS, id_t(pid), *nice); // refused: the default stays
    return 0;
}

std::uint32_t TChildProcess::ExitCode() {
    if (FPid <= 0)
        return 0;
    if (FReaped)
        return FExitCode;
    siginfo_t info;
    if (FMinderPidFd < 0) {
        if (!TryCollect(FPidFd, info))
            return STILL_ACTIVE;
    } else {
        pollfd p{FPidFd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return STILL_ACTIVE;
        // The minder reports at once and then ends; one that was killed first reports nothing.
        int status = 0;
        info = {};
        if (!ReadInt(FStatusFd, status)) {
            info.si_code = CLD_KILLED;
            info.si_status = SIGKILL;
        } else if (WIFEXITED(status)) {
            info.si_code = CLD_EXITED;
            info.si_status = WEXITSTATUS(status);
        } else {
            info.si_code = CLD_KILLED;
            info.si_status = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
        }
        siginfo_t minder;
        while (!TryCollect(FMinderPidFd, minder)) {
            pollfd m{FMinderPidFd, POLLIN, 0};
            ::poll(&m, 1, -1);
        }
        CloseOnce(FMinderPidFd);
        CloseOnce(FStatusFd);
        FMinderPidFd = -1;
        FStatusFd = -1;
    }
    FReaped = true;
    if (info.si_code == CLD_EXITED)
        FExitCode = std::uint32_t(info.si_status);
    else if (FKillSent && info.si_status == SIGKILL)
        FExitCode = 0;
    else
        FExitCode = 128u + std::uint32_t(info.si_status);
    return FExitCode;
}

bool TChildProcess::Kill() {
    if (FPid <= 0 || FReaped)
        return false;
    if (PidFdSendSignal(FPidFd, SIGKILL) != 0)
        return false;
    FKillSent = true;
    return true;
}

bool TChildProcess::AskToEnd() {
    if (FPid <= 0 || FReaped)
        return false;
    return PidFdSendSignal(FPidFd, SIGTERM) == 0;
}

bool TChildProcess::WaitForExit(int ms) {
    if (FPid <= 0 || FReaped)
        return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            // Rounded up, so that a wait never ends a hair before its time is up.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() < 0 ? 0 : int(left.count());
        }
        pollfd p{FPidFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

} // namespace platform

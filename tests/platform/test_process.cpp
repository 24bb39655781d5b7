/*
 * Tests TChildProcess on Linux. Each test fills a TChildStartup with a command line, standard
 * descriptors, current folder, added environment lines, creation flags or an end signal. It starts
 * the child and inspects it through pipes, /proc and wait calls. RunToEnd puts stdout and stderr
 * on one TPipe and closes the parent's write end, so ReadAll sees end of file once the child is
 * gone; only then does it wait for the exit code. The last tests start process_helper as a middle
 * program, kill it, and use TSubreaper to adopt and collect its child, to see what the end signal
 * did.
 */
#include "platform/process.h"

#include "platform/cmdline.h"
#include "platform/syserror.h"
#include "support/processes.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Lets ParentEnvironment read this process's environment exactly as it stands, in its order.
extern char** environ;

using platform::STILL_ACTIVE;
using platform::TChildProcess;
using platform::TChildStartup;

namespace {

// Owns both ends of a pipe and closes them on destruction; an end is -1 once closed or when pipe2
// failed. O_CLOEXEC keeps the ends from reaching children by themselves.
class TPipe {
public:
    TPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            FRead = fds[0];
            FWrite = fds[1];
        }
    }
    ~TPipe() {
        CloseRead();
        CloseWrite();
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;

    int Read() const { return FRead; }
    int Write() const { return FWrite; }
    void CloseRead() {
        if (FRead >= 0)
            ::close(FRead);
        FRead = -1;
    }
    void CloseWrite() {
        if (FWrite >= 0)
            ::close(FWrite);
        FWrite = -1;
    }
    // Everything until every writer has gone.
    QByteArray ReadAll() {
        // Retries on EINTR and stops on end of file or error. End of file comes only when every
        // write end is closed, this process's included.
        QByteArray all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(FRead, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return all;
            all.append(buffer, n);
        }
    }

private:
    int FRead = -1;
    int FWrite = -1;
};

// Each argument is quoted with QuoteArgument and then joined with spaces, so the command line
// should split back into exactly this list.
QString Quoted(const QStringList& arguments) {
    QStringList quoted;
    for (const QString& a : arguments)
        quoted << platform::QuoteArgument(a);
    return quoted.join(' ');
}

// The whole script goes to sh -c as one quoted argument.
QString Shell(const QString& script) {
    return "sh -c " + platform::QuoteArgument(script);
}

struct TRun {
    // The error number from Start; ExitCode and Output are only filled in when it is 0.
    int Error = 0;
    std::uint32_t ExitCode = 0;
    QByteArray Output;
};

// Starts the child with stdout and stderr on one pipe and collects all it writes.
TRun RunToEnd(TChildStartup startup) {
    TRun run;
    TPipe output;
    startup.StdOut = output.Write();
    startup.StdErr = output.Write();
    TChildProcess child;
    run.Error = child.Start(startup);
    // The parent's copy of the write end must close before ReadAll, or ReadAll would wait for ever
    // on a writer that never ends; on a failed start, this also releases it.
    output.CloseWrite();
    if (run.Error)
        return run;
    run.Output = output.ReadAll();
    EXPECT_TRUE(child.WaitForExit(10000));
    run.ExitCode = child.ExitCode();
    return run;
}

TRun RunToEnd(const QString& commandLine) {
    TChildStartup startup;
    startup.CommandLine = commandLine;
    return RunToEnd(startup);
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [2] pgrp, [3] session.
QList<QByteArray> StatFields(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself contain spaces or ')', so fields are taken after
    // the last ')', and +2 skips the ") ".
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

QStringList OpenDescriptors(pid_t pid) {
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
}

// Our children still in the process table, zombies included.
QList<pid_t> OurChildren() {
    QList<pid_t> children;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        const QList<QByteArray> fields = StatFields(pid);
        // fields[1] is the parent pid.
        if (fields.size() > 1 && fields[1] == self)
            children << pid;
    }
    return children;
}

TEST(ChildProcess, ExitCodeAndMergedOutput) {
    // Both streams share one pipe, so the lines arrive in the order written, with err between the
    // two out lines.
    const TRun run = RunToEnd(Shell("echo out; echo err >&2; echo out2; exit 3"));
    ASSERT_EQ(run.Error, 0);
    EXPECT_EQ(run.Output, "out\nerr\nout2\n");
    EXPECT_EQ(run.ExitCode, 3u);
}

TEST(ChildProcess, ArgumentsArriveExactly) {
    // Empty text, quotes, backslashes, text shaped like extra options, a line break and non-ASCII:
    // printf brackets each argument, so any split, merge or change shows up.
    const QStringList arguments{"",
                                "two words",
                                "\"",
                                "a\\",
                                "\\\\server\\share\\",
                                R"(http://x/a.m3u8" -y -f "/tmp/evil)",
                                "line\nbreak",
                                "é€"};
    const TRun run = RunToEnd("printf " + Quoted(QStringList{"[%s]\n"} + arguments));
    ASSERT_EQ(run.Error, 0);
    QString expected;
    for (const QString& a : arguments)
        expected += "[" + a + "]\n";
    EXPECT_EQ(QString::fromUtf8(run.Output), expected);
}

TEST(ChildProcess, ProgramNameIsLookedUpButPassedAsWritten) {
    TChildStartup startup;
    startup.CommandLine = "sleep.exe 5";
    TChildProcess child;
    ASSERT_EQ(child.Start(startup), 0);
    // The parent resumes while exec is still setting up the new image's argument area.
    QByteArray arguments;
    // Retried because the cmdline file reads empty until exec has set up the new image.
    testsupport::WaitUntil(
        [&] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(child.Pid()));
            arguments = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
            return !arguments.isEmpty();
        },
        5000);
    // The 12 bytes are sleep.exe, NUL, 5, NUL: the child's argv[0] keeps the name as written in
    // the command line.
    EXPECT_EQ(arguments, QByteArray("sleep.exe\0"
                                    "5\0",
                                    12));
    EXPECT_TRUE(child.Kill());
}

TEST(ChildProcess, StandardInputFromTheGivenDescriptor) {
    TPipe input;
    // The input holds one line and its write end is closed, so the shell's second read meets end
    // of file and prints eof.
    ASSERT_EQ(::write(input.Write(), "hello\n", 6), 6);
    input.CloseWrite();
    TChildStartup startup;
    startup.CommandLine = Shell("read x; echo got:$x; read y || echo eof");
    startup.StdIn = input.Read();
    const TRun run = RunToEnd(startup);
    ASSERT_EQ(run.Error, 0);
    EXPECT_EQ(run.Output, "got:hello\neof\n");

    // Without a descriptor the child reads an empty input instead of ours.
    const TRun none = RunToEnd(Shell("cat; echo done"));
    // cat ends at once, because it sees an empty input rather than the test's own stdin.
    EXPECT_EQ(none.Output, "done\n");
}

TEST(ChildProcess, StartFailuresComeBackAsErrorNumbers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    struct Case {
        QString commandLine;
        QString currentDir;
        int error;
    };
    // Empty or blank command lines count as a missing program (ENOENT), a file without execute
    // permission gives EACCES, a missing current folder gives ENOENT, and a NUL inside the command
    // line gives EINVAL.
    const Case cases[] = {
        {"velmora-no-such-program -i x", {}, ENOENT},
        {"", {}, ENOENT},
        {"   ", {}, ENOENT},
        {dir.filePath("plain"), {}, EACCES},
        {"true", dir.filePath("missing"), ENOENT},
        {"echo a" + QString(QChar(u'\0')) + "b", {}, EINVAL},
    };
    for (const Case& c : cases) {
        TChildStartup startup;
        startup.CommandLine = c.commandLine;
        startup.CurrentDir = c.currentDir;
        TChildProcess child;
        EXPECT_EQ(child.Start(startup), c.error) << c.commandLine.toStdString();
        // A failed start leaves the object as if never started: Started is false and ExitCode is
        // 0.
        EXPECT_FALSE(child.Started());
        EXPECT_EQ(child.ExitCode(), 0u);
    }
    EXPECT_EQ(platform::SysErrorMessage(ENOENT), "No such file or directory");
}

TEST(ChildProcess, StartingTwiceIsRefused) {
    TChildStartup startup;
    startup.CommandLine = "true";
    TChildProcess child;
    ASSERT_EQ(child.Start(startup), 0);
    const pid_t pid = child.Pid();
    // A second Start returns EBUSY and leaves the first child's pid in place. Information reports
    // the pidfd as the process handle, and the pid as both the process and the thread id.
    EXPECT_EQ(child.Start(startup), EBUSY);
    EXPECT_EQ(child.Pid(), pid);
    const platform::TProcessInformation info = child.Information();
    EXPECT_EQ(info.hProcess, child.PidFd());
    EXPECT_EQ(info.dwProcessId, pid);
    EXPECT_EQ(info.dwThreadId, pid);
}

TEST(ChildProcess, WorkingDirectoryAndRelativeProgramPath) {
    QTemporaryDir programDir;
    QTemporaryDir workDir;
    ASSERT_TRUE(programDir.isValid() && workDir.isValid());
    QFile tool(programDir.filePath("tool.sh"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\npwd -P\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString oldCurrent = QDir::currentPath();
    // Our current folder is changed only around RunToEnd and restored before any assertion can
    // return early.
    ASSERT_TRUE(QDir::setCurrent(programDir.path()));
    TChildStartup startup;
    // Relative to our folder, not the child's, as CreateProcess resolves it.
    startup.CommandLine = "./tool.sh";
    startup.CurrentDir = workDir.path();
    const TRun run = RunToEnd(startup);
    QDir::setCurrent(oldCurrent);

    ASSERT_EQ(run.Error, 0);
    // pwd -P prints the physical path, so it is compared with the canonical path of the work
    // folder, whose path may pass through links.
    EXPECT_EQ(QString::fromLocal8Bit(run.Output).trimmed(), QDir(workDir.path()).canonicalPath());

    // Without CurrentDir, the child inherits this process's current folder.
    const TRun inherited = RunToEnd("pwd -P");
    EXPECT_EQ(QString::fromLocal8Bit(inherited.Output).trimmed(), QDir(oldCurrent).canonicalPath());
}

QList<QByteArray> ParentEnvironment() {
    QList<QByteArray> entries;
    for (char** e = environ; *e; ++e)
        entries << QByteArray(*e);
    return entries;
}

TEST(ChildProcess, EnvironmentIsTheParentsThenTheAddedLines) {
    const QList<QByteArray> parent = ParentEnvironment();
    ASSERT_FALSE(parent.isEmpty());

    const TRun unchanged = RunToEnd("env");
    ASSERT_EQ(unchanged.Error, 0);
    // env prints the parent's entries in their order, and the added lines come after them in the
    // order given.
    QByteArray expected = parent.join('\n') + '\n';
    EXPECT_EQ(unchanged.Output, expected);

    TChildStartup startup;
    startup.CommandLine = "env";
    startup.Environment = {"VELMORA_ADDED=one two", "VELMORA_SECOND=é"};
    const TRun extended = RunToEnd(startup);
    EXPECT_EQ(extended.Output, expected + "VELMORA_ADDED=one two\nVELMORA_SECOND=é\n");
}

TEST(ChildProcess, AnAddedLineWinsOverTheParentsVariable) {
    qputenv("VELMORA_TWICE", "parent");
    TChildStartup startup;
    startup.CommandLine = Shell("echo $VELMORA_TWICE; printenv VELMORA_TWICE; env | grep -c "
                                "'^VELMORA_TWICE='; echo $VELMORA_OTHER");
    // The name appears twice among the added lines and once in the parent. The child must end up
    // with a single entry, grep -c gives 1, holding the last value given.
    startup.Environment = {"VELMORA_TWICE=first", "VELMORA_OTHER=x", "VELMORA_TWICE=last"};
    const TRun run = RunToEnd(startup);
    qunsetenv("VELMORA_TWICE");
    // The shell reads the last entry of a name, getenv the first: both must see the same.
    EXPECT_EQ(run.Output, "last\nlast\n1\nx\n");
}

TEST(ChildProcess, ChildRunsInASessionOfItsOwn) {
    TChildStartup startup;
    startup.CommandLine = "sleep 10";
    TChildProcess child;
    ASSERT_EQ(child.Start(startup), 0);
    const QList<QByteArray> fields = StatFields(child.Pid());
    ASSERT_GE(fields.size(), 4);
    // In stat fields, [3] is the session and [2] the process group; both equal the child's pid, so
    // the child leads a new session that differs from ours.
    EXPECT_EQ(fields[3].toInt(), child.Pid());
    EXPECT_EQ(fields[2].toInt(), child.Pid());
    EXPECT_NE(::getsid(0), child.Pid());
    child.Kill();
}

TEST(ChildProcess, ChildInheritsNoOtherDescriptor) {
    // One descriptor without close-on-exec for certain, and a thread that keeps opening more
    // while the children start.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // This descriptor is opened without O_CLOEXEC, so only the start code itself can keep it out
    // of the child.
    ASSERT_GE(leaky, 0);
    std::atomic<bool> stop{false};
    // Keeps opening and closing descriptors while the children start, so that a descriptor opened
    // during a start would be caught.
    std::thread opener([&] {
        while (!stop.load()) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd >= 0)
                ::close(fd);
        }
    });

    std::vector<std::unique_ptr<TChildProcess>> children;
    TPipe output;
    for (int i = 0; i < 20; ++i) {
        TChildStartup startup;
        startup.CommandLine = "sleep 10";
        // All 20 children share one pipe as stdout and stderr, so 0, 1 and 2 should be their only
        // descriptors.
        startup.StdOut = output.Write();
        startup.StdErr = output.Write();
        children.push_back(std::make_unique<TChildProcess>());
        ASSERT_EQ(children.back()->Start(startup), 0);
    }
    stop = true;
    opener.join();
    ::close(leaky);

    const QStringList standardOnly{"0", "1", "2"};
    for (const auto& child : children) {
        // The dynamic loader may still hold a library open for a moment.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return OpenDescriptors(child->Pid()) == standardOnly; }, 5000))
            << OpenDescriptors(child->Pid()).join(' ').toStdString();
        child->Kill();
        child->WaitForExit(5000);
    }
}

TEST(ChildProcess, PriorityClassesMapOntoNiceValues) {
    using platform::NiceForCreationFlags;
    // Expected nice value for each flag. Where two mapped flags are combined, the higher nice
    // value wins: 0x80 with 0x4000 gives 10, not -10. Flags outside the mapped set, or none at
    // all, give no value.
    EXPECT_EQ(NiceForCreationFlags(0x20), 0);
    EXPECT_EQ(NiceForCreationFlags(0x40), 19);
    EXPECT_EQ(NiceForCreationFlags(0x4000), 10);
    EXPECT_EQ(NiceForCreationFlags(0x8000), -5);
    EXPECT_EQ(NiceForCreationFlags(0x80), -10);
    EXPECT_EQ(NiceForCreationFlags(0x100), -20);
    EXPECT_EQ(NiceForCreationFlags(0x40 | 0x10 | 0x400), 19);
    EXPECT_EQ(NiceForCreationFlags(0x80 | 0x4000), 10);
    EXPECT_EQ(NiceForCreationFlags(0x10 | 0x400), std::nullopt);
    EXPECT_EQ(NiceForCreationFlags(0), std::nullopt);

    auto startedNice = [](std::uint32_t flags) {
        TChildStartup startup;
        startup.CommandLine = "sleep 10";
        startup.CreationFlags = flags;
        TChildProcess child;
        EXPECT_EQ(child.Start(startup), 0);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, id_t(child.Pid()));
        EXPECT_EQ(errno, 0);
        child.Kill();
        child.WaitForExit(5000);
        return nice;
    };
    // Whether this system lets us raise a priority decides what the higher classes give.
    bool mayRaise = false;
    {
        TChildStartup startup;
        startup.CommandLine = "sleep 10";
        TChildProcess probe;
        ASSERT_EQ(probe.Start(startup), 0);
        // A probe child shows whether this process may lower a nice value below 0; that decides
        // the expected result of the three negative classes.
        mayRaise = ::setpriority(PRIO_PROCESS, id_t(probe.Pid()), -20) == 0;
        probe.Kill();
    }
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    // The expected values are absolute, which only holds when the test itself runs at nice 0.
    ASSERT_EQ(ours, 0) << "the test expects to run at the normal priority";

    EXPECT_EQ(startedNice(0x20 | 0x10 | 0x400), 0);
    EXPECT_EQ(startedNice(0x40 | 0x10 | 0x400), 19);
    EXPECT_EQ(startedNice(0x4000), 10);
    // Where raising is not allowed, the start still succeeds and the child keeps nice 0.
    EXPECT_EQ(startedNice(0x8000), mayRaise ? -5 : 0);
    EXPECT_EQ(startedNice(0x80), mayRaise ? -10 : 0);
    EXPECT_EQ(startedNice(0x100), mayRaise ? -20 : 0);
    // A flag that maps to no class leaves the inherited nice value, which is 0 here.
    EXPECT_EQ(startedNice(0x10), 0);
}

TEST(ChildProcess, ExitCodesOfRunningKilledAndSignalledChildren) {
    TChildStartup startup;
    startup.CommandLine = "sleep 10";

    TChildProcess killed;
    ASSERT_EQ(killed.Start(startup), 0);
    // While the child runs, the code reads STILL_ACTIVE, and reading it does not change it.
    EXPECT_EQ(killed.ExitCode(), STILL_ACTIVE);
    EXPECT_EQ(killed.ExitCode(), STILL_ACTIVE);
    EXPECT_TRUE(killed.Kill());
    ASSERT_TRUE(killed.WaitForExit(5000));
    // An end caused by our own Kill reads as exit code 0, and a second Kill returns false.
    EXPECT_EQ(killed.ExitCode(), 0u);
    EXPECT_EQ(killed.ExitCode(), 0u);
    EXPECT_FALSE(killed.Kill());

    TChildProcess terminated;
    ASSERT_EQ(terminated.Start(startup), 0);
    ASSERT_EQ(::kill(terminated.Pid(), SIGTERM), 0);
    ASSERT_TRUE(terminated.WaitForExit(5000));
    // A death by another signal reads as 128 plus the signal number; for SIGTERM (15) that is 143.
    EXPECT_EQ(terminated.ExitCode(), 128u + SIGTERM);

    // Killed by someone else: not our kill, so not exit code 0.
    TChildProcess foreign;
    ASSERT_EQ(foreign.Start(startup), 0);
    ASSERT_EQ(::kill(foreign.Pid(), SIGKILL), 0);
    ASSERT_TRUE(foreign.WaitForExit(5000));
    EXPECT_EQ(foreign.ExitCode(), 128u + SIGKILL);

    // A child that ended by itself keeps its code, even if a kill reaches it afterwards.
    TChildStartup exits;
    exits.CommandLine = Shell("exit 5");
    TChildProcess ended;
    ASSERT_EQ(ended.Start(exits), 0);
    ASSERT_TRUE(ended.WaitForExit(5000));
    // The child was already collected, so this Kill cannot change the 5 it exited with.
    ended.Kill();
    EXPECT_EQ(ended.ExitCode(), 5u);

    TChildProcess none;
    // A never-started object reports 0, refuses Kill, and its zero-wait returns true at once.
    EXPECT_EQ(none.ExitCode(), 0u);
    EXPECT_FALSE(none.Kill());
    EXPECT_TRUE(none.WaitForExit(0));
}

TEST(ChildProcess, WaitForExitWaitsItsTimeAndWakesAtTheEnd) {
    TChildStartup startup;
    startup.CommandLine = "sleep 0.3";
    TChildProcess child;
    ASSERT_EQ(child.Start(startup), 0);
    // A timeout of 0 only polls, 50 waits at least that long, and -1 waits without limit until the
    // 0.3 s sleep ends.
    EXPECT_FALSE(child.WaitForExit(0));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(child.WaitForExit(50));
    EXPECT_GE(timer.elapsed(), 50);
    EXPECT_TRUE(child.WaitForExit(-1));
    EXPECT_EQ(child.ExitCode(), 0u);
}

TEST(ChildProcess, DestructionLeavesARunningChildRunningAndNoZombies) {
    pid_t survivor = 0;
    {
        TChildStartup startup;
        startup.CommandLine = "sleep 0.5";
        TChildProcess child;
        ASSERT_EQ(child.Start(startup), 0);
        survivor = child.Pid();
    }
    // Field [0] is the process state; right after destruction the child must still be running, not
    // a zombie.
    const QList<QByteArray> fields = StatFields(survivor);
    ASSERT_FALSE(fields.isEmpty());
    EXPECT_NE(fields[0], "Z");

    // A mix of children that end at once, soon, or were already collected.
    for (int i = 0; i < 60; ++i) {
        TChildStartup startup;
        // One in three children sleeps past the end of its object, and every third is collected by
        // WaitForExit before destruction.
        startup.CommandLine = i % 3 == 0 ? "sleep 0.2" : "true";
        TChildProcess child;
        ASSERT_EQ(child.Start(startup), 0);
        if (i % 3 == 2)
            child.WaitForExit(5000);
    }
    // No object is left to wait for these children, yet all must leave the process table within 10
    // s.
    EXPECT_TRUE(testsupport::WaitUntil([] { return OurChildren().isEmpty(); }, 10000))
        << OurChildren().size() << " children left";
}

TEST(ChildProcess, NoDescriptorLeakOverManyStarts) {
    // The first child left running brings up the reaper and its descriptor. The pidfds of
    // children still running are counted apart below: they go when their child has been
    // collected.
    {
        TChildStartup startup;
        startup.CommandLine = "sleep 0.1";
        TChildProcess child;
        ASSERT_EQ(child.Start(startup), 0);
    }
    // Counts descriptors whose link target names a pidfd, which are the ones kept for children not
    // yet collected.
    auto countPidFds = [] {
        int count = 0;
        const QDir fds("/proc/self/fd");
        for (const QString& fd : OpenDescriptors(::getpid()))
            count += QFile::symLinkTarget(fds.filePath(fd)).contains("pidfd") ? 1 : 0;
        return count;
    };
    // Once it has ended, its watcher's pipe has gone too.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return OurChildren().isEmpty() && countPidFds() == 0; }, 10000));
    // The baseline is taken once the reaper is up and no pidfd is open, so later runs can only add
    // what they leak.
    const qsizetype before = OpenDescriptors(::getpid()).size();

    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(RunToEnd("true").Error, 0);
    // Failed starts, before and inside the spawn, give back what they took as well.
    TChildStartup badDirectory;
    badDirectory.CommandLine = "true";
    badDirectory.CurrentDir = "/velmora-no-such-folder";
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(RunToEnd("velmora-no-such-program").Error, ENOENT);
        ASSERT_EQ(RunToEnd(badDirectory).Error, ENOENT);
    }
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return OurChildren().isEmpty() && countPidFds() == 0; }, 10000));
    // After 240 starts, successful and failed alike, the descriptor count is back at the baseline.
    EXPECT_EQ(OpenDescriptors(::getpid()).size(), before);
}

// Starts process_helper, which starts commandLine as its child with the given end signal;
// returns the helper and the child's pid (0 on failure).
std::pair<std::unique_ptr<TChildProcess>, pid_t>
StartHelper(int deathSignal, const QString& commandLine, int threads = 0) {
    TPipe output;
    TChildStartup startup;
    // PROCESS_HELPER is the helper program's path; the child's command line travels as one quoted
    // argument.
    startup.CommandLine =
        Quoted({QStringLiteral(PROCESS_HELPER), QStringLiteral("start"),
                QString::number(deathSignal), QString::number(threads), commandLine});
    startup.StdOut = output.Write();
    auto helper = std::make_unique<TChildProcess>();
    if (helper->Start(startup) != 0)
        return {nullptr, 0};
    // Closed so that, if the helper dies before printing, the read below meets end of file; the
    // empty line then converts to pid 0.
    output.CloseWrite();
    QByteArray line;
    char c = 0;
    while (::read(output.Read(), &c, 1) == 1 && c != '\n')
        line += c;
    return {std::move(helper), pid_t(line.toInt())};
}

// Becomes the subreaper of this process's descendants for the test's duration: a child whose
// program ends comes to us, and its way of ending can be read.
class TSubreaper {
public:
    // Orphaned descendants of this process are handed to it rather than to init, so their exit
    // status can be read here.
    TSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Collects what else came to us (the children's watchers), so that no zombie is left.
    ~TSubreaper() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // Collects whatever has ended and keeps polling every 10 ms; it stops when no children
            // are left (waitpid fails) or after 1 s.
            const pid_t collected = ::waitpid(-1, nullptr, WNOHANG);
            if (collected > 0)
                continue;
            if (collected < 0 || clock.elapsed() > 1000)
                return;
            ::usleep(10000);
        }
    }
    TSubreaper(const TSubreaper&) = delete;
    TSubreaper& operator=(const TSubreaper&) = delete;

    // Collects pid, adopted once its parent has gone; false when it has not ended within ms.
    static bool Collect(pid_t pid, int ms, int& status) {
        QElapsedTimer clock;
        clock.start();
        do {
            // Polls every 10 ms; until the child has been handed to us, waitpid on it fails and
            // the loop keeps trying.
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid)
                return true;
            ::usleep(10000);
        } while (clock.elapsed() < ms);
        return false;
    }
};

TEST(ChildProcess, ChildIsAskedToEndWhenItsProgramIsKilled) {
    TSubreaper subreaper;
    // The helper's child gets SIGTERM as its end signal; the helper is then killed with SIGKILL,
    // so it runs none of its own code.
    auto [helper, child] = StartHelper(SIGTERM, QStringLiteral("sleep 30"));
    ASSERT_TRUE(helper);
    ASSERT_GT(child, 0);
    EXPECT_NE(testsupport::ProcessState(child), 0);
    // Killed outright, the program runs none of its own clean-up: the tie does it.
    ::kill(helper->Pid(), SIGKILL);
    ASSERT_TRUE(helper->WaitForExit(5000));
    int status = 0;
    ASSERT_TRUE(TSubreaper::Collect(child, 5000, status)) << "the child outlived its program";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ChildProcess, ChildOfAProgramWithManyThreadsIsAskedOnceOnly) {
    // A converter that receives more than three requests to end gives up without finishing its
    // file; as a program with many threads dies, the kernel hands its children from thread to
    // thread (and would send a parent-death signal each time).
    TSubreaper subreaper;
    const QString counter = Quoted({QStringLiteral(PROCESS_HELPER), QStringLiteral("count-term")});
    for (int round = 0; round < 3; ++round) {
        // Each round's helper runs 40 busy threads before it is killed. count-term exits with the
        // number of SIGTERMs it saw within one second of the first, so exit code 1 means exactly
        // one request.
        auto [helper, child] = StartHelper(SIGTERM, counter, 40);
        ASSERT_TRUE(helper);
        ASSERT_GT(child, 0);
        ::usleep(200000); // the counter's handler is in place
        ::kill(helper->Pid(), SIGKILL);
        ASSERT_TRUE(helper->WaitForExit(5000));
        int status = 0;
        ASSERT_TRUE(TSubreaper::Collect(child, 5000, status));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << "requests to end received";
    }
}

TEST(ChildProcess, ChildWithoutTheTieOutlivesItsProgram) {
    TSubreaper subreaper;
    // With end signal 0, the child must still be running 500 ms after the helper is killed; it is
    // then killed here and collected.
    auto [helper, child] = StartHelper(0, QStringLiteral("sleep 30"));
    ASSERT_TRUE(helper);
    ASSERT_GT(child, 0);
    ::kill(helper->Pid(), SIGKILL);
    ASSERT_TRUE(helper->WaitForExit(5000));
    int status = 0;
    EXPECT_FALSE(TSubreaper::Collect(child, 500, status));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(TSubreaper::Collect(child, 5000, status));
}

TEST(ChildProcess, TheTieFollowsTheProgramNotTheThreadThatStartedTheChild) {
    // The runner starts its children from a worker that ends with each run; the child must not
    // be signalled then (as the kernel's parent-death signal would).
    TChildProcess child;
    int error = -1;
    // Start runs on a thread that ends as soon as Start returns; the child must still be running
    // 500 ms later.
    std::thread starter([&] {
        TChildStartup startup;
        startup.CommandLine = "sleep 30";
        error = child.Start(startup);
    });
    starter.join();
    ASSERT_EQ(error, 0);
    EXPECT_FALSE(child.WaitForExit(500)) << "the child ended with the thread that started it";
    EXPECT_EQ(child.ExitCode(), STILL_ACTIVE);
    child.Kill();
    EXPECT_TRUE(child.WaitForExit(5000));
}

} // namespace

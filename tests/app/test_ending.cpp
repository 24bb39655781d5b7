// The real program ended from outside while it records a live stream: by SIGTERM, SIGINT and
// SIGHUP (each a close of the window: the converter is stopped gracefully and the program ends
// by itself), and by SIGKILL (no clean-up of the program runs at all: the converter's tie to the
// program asks it to finish). Either way no converter may be left within 10 s, and the file it
// leaves must play.
//
// This program is its own recording program: run with "--record <address> <folder>" it is the
// program entry (RunVelmora) whose first action is the user's, adding the address, choosing the
// folder and pressing Download.
#include "app/main.h"
#include "app/program.h"
#include "support/hlsfixture.h"
#include "support/hlsserver.h"
#include "support/httpserver.h"
#include "support/wait.h"
#include "webservice/webconfig.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Processes whose command line names text (the test's own folder), with their state letter.
QList<pid_t> ProcessesNaming(const QString& text, bool countZombies = false) {
    QList<pid_t> found;
    const QByteArray needle = QFile::encodeName(text);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid || pid == ::getpid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray arguments = cmdline.readAll();
        if (!arguments.startsWith("ffmpeg") || !arguments.contains(needle))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!countZombies && stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close > 0 && close + 2 < line.size() && line.at(close + 2) == 'Z')
                continue;
        }
        found << pid;
    }
    return found;
}

class EndedFromOutside : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // A converter whose program went becomes ours, so that it is collected and its end read.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(EndedFromOutside, NoConverterIsLeftAndTheFilePlays) {
    const int signal = GetParam();
    testsupport::HlsFixture stream(12);
    ASSERT_TRUE(stream.Ok()) << stream.Error().toStdString();
    testsupport::HlsServer server(stream);
    server.SetLive(3, 1000); // a live playlist: recorded until it is stopped
    QTemporaryDir folder;
    QTemporaryDir config;
    ASSERT_TRUE(folder.isValid() && config.isValid());

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--record"), server.Url(), folder.path()});
    ASSERT_TRUE(program.waitForStarted(10000));
    const pid_t programPid = pid_t(program.processId());

    // Recording: the converter runs and has gone on fetching segments as the live window moved
    // (the first three are the window it starts from; a converter stopped while it still opens
    // its input leaves no playable file, whoever stops it).
    QList<pid_t> converters;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            converters = ProcessesNaming(folder.path());
            return !converters.isEmpty() && server.SegmentRequests() >= 6;
        },
        30000))
        << "the program did not start recording";
    ASSERT_EQ(converters.size(), 1);
    const pid_t converter = converters.first();

    ::kill(programPid, signal);
    QElapsedTimer clock;
    clock.start();
    const bool converterEnded = testsupport::WaitUntil(
        [&] {
            // A converter adopted by this process is collected here; one adopted elsewhere
            // counts as ended once it is a zombie.
            int status = 0;
            ::waitpid(converter, &status, WNOHANG);
            return ProcessesNaming(folder.path()).isEmpty();
        },
        10000);
    const qint64 converterMs = clock.elapsed();
    EXPECT_TRUE(converterEnded) << "a converter is still running 10 s after the program's end";
    std::cout << "[          ] signal " << signal << ": converter gone after " << converterMs
              << " ms\n";
    // waitForFinished answers false for a program that has ended already.
    ASSERT_TRUE(program.state() == QProcess::NotRunning || program.waitForFinished(10000))
        << "the program did not end";
    if (signal != SIGKILL) {
        // Closed like a window: the program ends by itself, with its own exit code.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    const QString file = QDir(folder.path()).filePath(QStringLiteral("output.mp4"));
    QString error;
    const int packets = testsupport::CountVideoPackets(file, &error);
    EXPECT_GT(packets, 0) << "the recording does not play: " << error.toStdString();
    const testsupport::MediaInfo info = testsupport::Probe(file);
    EXPECT_TRUE(info.ok) << info.error.toStdString();
    EXPECT_EQ(info.codecs, QStringList({QStringLiteral("h264"), QStringLiteral("aac")}));
}

// Two copies of the program started at the same moment, saving into one folder: each takes a
// name of its own before its converter starts, and neither converter waits on the other's
// file. Ended afterwards by SIGTERM, as above.
TEST(TwoCopies, StartedTogetherIntoOneFolderSaveTwoFiles) {
    testsupport::HlsFixture stream(3);
    ASSERT_TRUE(stream.Ok()) << stream.Error().toStdString();
    testsupport::HttpServer server;
    server.ServeFolder(stream.Folder(), 500); // both converters are still reading their input
    QTemporaryDir folder;
    QTemporaryDir config;
    ASSERT_TRUE(folder.isValid() && config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess copies[2];
    for (int i = 0; i < 2; ++i) {
        copies[i].setProcessEnvironment(environment);
        copies[i].setProcessChannelMode(QProcess::ForwardedChannels);
        copies[i].start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--record"),
             server.Url(QStringLiteral("http://"), QStringLiteral("/index.m3u8?copy=%1").arg(i)),
             folder.path()});
    }
    for (QProcess& copy : copies)
        ASSERT_TRUE(copy.waitForStarted(10000));
    // Both converters have started, and both have ended: the stream has an end.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return server.RequestCount() >= 2 * (stream.SegmentCount() + 1); }, 60000));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return ProcessesNaming(folder.path()).isEmpty(); }, 60000));
    for (QProcess& copy : copies) {
        ::kill(pid_t(copy.processId()), SIGTERM);
        ASSERT_TRUE(copy.state() == QProcess::NotRunning || copy.waitForFinished(10000));
    }
    const QDir dir(folder.path());
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({QStringLiteral("output (2).mp4"), QStringLiteral("output.mp4")}));
    for (const QString& name : {QStringLiteral("output.mp4"), QStringLiteral("output (2).mp4")}) {
        const testsupport::MediaInfo info = testsupport::Probe(dir.filePath(name));
        EXPECT_TRUE(info.ok) << name.toStdString() << ": " << info.error.toStdString();
        EXPECT_NEAR(info.duration, stream.Seconds(), 0.3) << name.toStdString();
    }
}

std::string SignalName(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    case SIGKILL:
        return "SIGKILL";
    }
    return "signal" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedFromOutside,
                         ::testing::Values(SIGTERM, SIGKILL, SIGINT, SIGHUP), SignalName);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && std::strcmp(argv[1], "--record") == 0) {
        // The recording program: the update check must never leave this machine.
        webconfig::SetHostForTests(QStringLiteral("127.0.0.1:9"));
        const QString url = QString::fromLocal8Bit(argv[2]);
        const QString folder = QString::fromLocal8Bit(argv[3]);
        return RunVelmora(argc, argv, [&](TAppForm& form) {
            form.Edit1->setText(folder);
            form.Ekle(url);
            form.Button1->click();
        });
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

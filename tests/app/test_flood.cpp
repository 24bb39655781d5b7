// A converter that floods its output, as ffmpeg does on a broken stream (timestamps that run
// backwards: tens of thousands of warnings a second), on the real main window: the window must
// keep answering (a main-thread timer fires at least every 200 ms), STOP must end the run within
// 2 s, and the memory must stay under 300 MB, with the log pane holding the last lines only.
#include "app/logpane.h"
#include "app/main.h"
#include "doscommand/doscommand.h"
#include "download/downloadlist.h"
#include "support/processes.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "webservice/webconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace {

QString ProgramFolderFile(const QString& name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

TEST(Flood, WindowKeepsAnsweringStopEndsTheRunAndMemoryStaysBounded) {
    QTemporaryDir config;
    QTemporaryDir bin;
    QTemporaryDir destination;
    ASSERT_TRUE(config.isValid() && bin.isValid() && destination.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    webconfig::SetHostForTests(QStringLiteral("127.0.0.1:9")); // the update check stays here
    QFile::remove(ProgramFolderFile(QStringLiteral("settings.ini")));
    testsupport::ShellRecorder shell;

    // Found before the real converter: the program looks for "ffmpeg.exe" first everywhere.
    {
        QFile script(bin.filePath(QStringLiteral("ffmpeg.exe")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\n"
            "exec timeout 120 awk 'BEGIN { for (i = 0; ; i++) printf \"[mp4 @ 0x55d5c7a0b2c0] "
            "Non-monotonous DTS in output stream 0:1; previous: %d, current: %d; changing to "
            "%d. This may result in incorrect timestamps in the output file.\\n\", i + 1000, i, "
            "i + 1001 }'\n");
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);

    qint64 peakKb = 0;
    qint64 largestGap = 0;
    qint64 ticks = 0;
    {
        // Not shown: the platform's own threads that a shown window brings up are not the
        // subject here (and race inside GLib under the thread checker).
        TAppForm form;
        form.Edit1->setText(destination.path());
        form.Ekle(QStringLiteral("http://127.0.0.1:9/broken.m3u8"));
        testsupport::PumpEvents(100);

        QElapsedTimer sinceTick;
        QTimer timer;
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (ticks++ > 0)
                largestGap = std::max(largestGap, sinceTick.elapsed());
            sinceTick.restart();
            peakKb = std::max(peakKb, testsupport::ResidentKb());
        });
        form.Button1->click();
        timer.start();
        sinceTick.start();
        testsupport::PumpEvents(15000);
        const qint64 delivered = form.DosCommand1().Lines().size();

        QElapsedTimer stopping;
        stopping.start();
        form.Button1->click(); // STOP, as the user would
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !form.Queue().RunPending(); }, 20000));
        const qint64 stopMs = stopping.elapsed();
        timer.stop();

        std::cout << "[          ] " << delivered << " lines in 15 s, " << ticks
                  << " ticks, largest gap " << largestGap << " ms, STOP to end " << stopMs
                  << " ms, peak memory " << peakKb / 1024 << " MB\n";
        EXPECT_GT(delivered, 10000) << "the flood did not get through";
        EXPECT_LT(largestGap, 200) << "the window did not answer for " << largestGap << " ms";
        EXPECT_LT(stopMs, 2000) << "STOP took " << stopMs << " ms to end the run";
#ifndef __SANITIZE_ADDRESS__
        // Under AddressSanitizer freed blocks stay resident in its quarantine (256 MB by
        // default) beside its shadow memory: the bound is checked by the normal build.
        EXPECT_LT(peakKb, 300 * 1024) << "memory reached " << peakKb / 1024 << " MB";
#endif
        EXPECT_EQ(form.List().Status(0), QStringLiteral("Aborted"));

        // The log holds the last lines of the run and says how many went before them.
        const QStringList log = form.Memo1->toPlainText().split(QLatin1Char('\n'));
        ASSERT_EQ(log.size(), TBoundedLog::MaxLines + 1);
        const qint64 logged = form.DosCommand1().Lines().size();
        EXPECT_EQ(log.first(), TBoundedLog::DroppedLine(logged - TBoundedLog::MaxLines));
        EXPECT_EQ(log.last(), form.DosCommand1().Lines().last());
    }
    qputenv("PATH", savedPath);
    QFile::remove(ProgramFolderFile(QStringLiteral("settings.ini")));
    testsupport::PumpEvents(200);
}

} // namespace

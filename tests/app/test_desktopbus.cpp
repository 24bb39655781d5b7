// What the program tells the desktop over the session bus: the notification at a queue's end and
// "Open Folder" with the saved file selected, received by stand-in services on a private bus of
// this program's own (dbus-daemon), and what happens when no such service is there.
//
// The bus is started before the application object, so that every connection the program makes
// goes to it and nothing reaches the desktop of whoever runs the tests.

#include "app/main.h"
#include "download/downloadlist.h"
#include "download/downloadlistview.h"
#include "platform/desktop.h"
#include "support/hlslab.h"
#include "support/hlsstream.h"
#include "support/shellrecorder.h"
#include "support/wait.h"
#include "webservice/webconfig.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Lets googletest show a QString in a failed expectation as quoted text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Set once by main before any test runs. SetUp fails a test when it is empty, and each TService
// connects to this address rather than to the session bus.
QString BusAddress;

// A stand-in for the desktop's notification server: it records what it is told.
class TNotificationsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct TNote {
        QString application;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    std::vector<TNote> notes;

public slots:
    // Follows the argument order of the notification server's Notify call and keeps only the
    // application, summary, body and hints. The returned id is the note count, so the first note
    // gets 1.
    uint Notify(const QString& application, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap& hints, int) {
        notes.push_back({application, summary, body, hints});
        return uint(notes.size());
    }
};

// A stand-in for the file manager's org.freedesktop.FileManager1.
class TFileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;

public slots:
    // Each call appends its whole URI list, so a test compares a list of lists, one per call.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// What the desktop's default handlers would have been asked to open.
class TOpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // SetUp installs this by slot name as the handler for file URLs, so QDesktopServices calls it
    // in place of the desktop's default handler.
    void Open(const QUrl& url) { urls << url; }
};

// A service of ours on the private bus, on a connection of its own, for one test.
template <typename TStandIn> class TService {
public:
    TService(const QString& name, const QString& path)
        : FName(name), FConnection(QDBusConnection::connectToBus(BusAddress, name)) {
        FRegistered = FConnection.registerObject(path, &standIn, QDBusConnection::ExportAllSlots) &&
                      FConnection.registerService(name);
    }
    // Releases the name and drops the connection. The tests then wait until the bus itself reports
    // the name gone before going on.
    ~TService() {
        FConnection.unregisterService(FName);
        QDBusConnection::disconnectFromBus(FName);
    }
    bool Registered() const { return FRegistered; }
    TStandIn standIn;

private:
    QString FName;
    QDBusConnection FConnection;
    bool FRegistered = false;
};

class DesktopBus : public ::testing::Test {
protected:
    // Each test gets its own config folder and its own file-URL handler. The update host is
    // pointed at port 9 on this machine so that no request leaves it.
    void SetUp() override {
        ASSERT_FALSE(BusAddress.isEmpty());
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(out.isValid());
        webconfig::SetHostForTests(QStringLiteral("127.0.0.1:9"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "Open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // Removes the settings.ini beside the program so the next test's window does not start
        // from this one's settings.
        QFile::remove(QDir(QCoreApplication::applicationDirPath()).filePath("settings.ini"));
    }

    QTemporaryDir config;
    QTemporaryDir out;
    TOpenedUrls opened;
    testsupport::ShellRecorder shell;
};

// Two items point at the served playlist and one at a path the server does not serve. The single
// note must therefore count 2 complete and 1 failed.
TEST_F(DesktopBus, TheQueuesEndIsANotificationWithTheCounts) {
    const testsupport::HlsStream stream;
    ASSERT_TRUE(stream.Ok()) << qPrintable(stream.Error());
    testsupport::HlsLab lab;
    ASSERT_TRUE(lab.Ok());
    lab.Serve(stream.Folder());
    TService<TNotificationsStandIn> service(platform::NotificationService,
                                            "/org/freedesktop/Notifications");
    ASSERT_TRUE(service.Registered());

    TAppForm form;
    form.Edit1->setText(out.path());
    form.Ekle(lab.Url("/index.m3u8"));
    form.Ekle(lab.Url("/gone.m3u8"));
    form.Ekle(lab.Url("/index.m3u8?again"));
    form.Button1->click();
    // The note is sent at the queue's end, so the queue is expected to have stopped by the time it
    // arrives.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !service.standIn.notes.empty(); }, 90000));
    EXPECT_FALSE(form.Queue().Running());
    ASSERT_EQ(service.standIn.notes.size(), 1u);
    const TNotificationsStandIn::TNote& note = service.standIn.notes[0];
    EXPECT_EQ(note.application, "Velmora");
    EXPECT_EQ(note.summary, "Downloads finished");
    EXPECT_EQ(note.body, "2 complete, 1 failed");
    EXPECT_EQ(note.hints.value("desktop-entry").toString(), "velmora");
    EXPECT_EQ(shell.beeps, 1);
}

// Notify reports true while a server owns the name and false once it has gone.
TEST_F(DesktopBus, WithoutANotificationServiceNothingIsSent) {
    {
        TService<TNotificationsStandIn> service(platform::NotificationService,
                                                "/org/freedesktop/Notifications");
        ASSERT_TRUE(service.Registered());
        EXPECT_TRUE(platform::Notify("summary", "body"));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !service.standIn.notes.empty(); }));
    }
    // Notify is tried again only after the bus confirms the name is released, so the false result
    // comes from its absence.
    ASSERT_TRUE(testsupport::WaitUntil([] {
        return !QDBusConnection::sessionBus()
                    .interface()
                    ->isServiceRegistered(platform::NotificationService)
                    .value();
    }));
    EXPECT_FALSE(platform::Notify("summary", "body"));

    // The window's queue ends with its beep alone.
    TAppForm form;
    form.Edit1->setText(out.path());
    form.Ekle(out.filePath("missing.m3u8"));
    form.Button1->click();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !form.Queue().Running(); }, 60000));
    // A missing local playlist makes row 0 fail, and the beep still sounds exactly once.
    EXPECT_EQ(form.List().Status(0), "Error");
    EXPECT_EQ(shell.beeps, 1);
}

// The folder name has a space and the file name has parentheses. The expected URI is fully
// encoded, so the space arrives as %20.
TEST_F(DesktopBus, OpenFolderSelectsTheFileWhereTheFileManagerOffersIt) {
    const QString saved = out.filePath("sub folder/output (2).mp4");
    QDir().mkpath(out.filePath("sub folder"));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();

    TAppForm form;
    // Nothing is downloaded here: the row only needs an output file for the folder actions.
    form.Ekle("http://127.0.0.1:9/x.m3u8");
    form.List().SetOutputFile(0, saved);
    form.ListView1->SetItemIndex(0);
    {
        TService<TFileManagerStandIn> fileManager(platform::FileManagerService,
                                                  "/org/freedesktop/FileManager1");
        ASSERT_TRUE(fileManager.Registered());
        form.ListView1->OpenFolder1->trigger();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !fileManager.standIn.shown.empty(); }));
        EXPECT_EQ(fileManager.standIn.shown,
                  QList<QStringList>{{QUrl::fromLocalFile(saved).toString(QUrl::FullyEncoded)}});
        // While the file manager answers, the default URL handler is never asked to open anything.
        EXPECT_EQ(opened.urls, QList<QUrl>());
    }
    ASSERT_TRUE(testsupport::WaitUntil([] {
        return !QDBusConnection::sessionBus()
                    .interface()
                    ->isServiceRegistered(platform::FileManagerService)
                    .value();
    }));

    // Without a file manager on the bus, the folder itself is opened; "Open File" opens the file.
    form.ListView1->OpenFolder1->trigger();
    // The expected list is in trigger order: the folder first, then the file.
    form.ListView1->OpenFile1->trigger();
    EXPECT_EQ(opened.urls, (QList<QUrl>{QUrl::fromLocalFile(out.filePath("sub folder")),
                                        QUrl::fromLocalFile(saved)}));
}

// Starts a dbus-daemon of our own that ends with this program; returns its address.
QString StartPrivateBus(const QString& folder) {
    const QString config = folder + "/bus.conf";
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // No service folders: nothing on this bus is started on demand, so the services there are
    // exactly the stand-ins.
    file.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
        QFile::encodeName(folder) +
        "</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    file.close();
    // The daemon's address comes back through this pipe.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    // In the child, the daemon is sent SIGTERM when this test process dies. Its stdout becomes the
    // pipe's write end, which --print-address=1 writes to. Exit code 127 means exec failed.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        const std::string configArg = "--config-file=" + QFile::encodeName(config).toStdString();
        ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
                 "--print-address=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The write end is closed first in either case, so a failed fork leaks no descriptor.
    if (child < 0)
        return {};
    std::string address;
    char c = 0;
    // Reads one byte at a time up to the first newline. If exec failed, the pipe hits end of file
    // and the address stays empty.
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        address += c;
    ::close(pipeFds[0]);
    return QString::fromStdString(address);
}

} // namespace

int main(int argc, char** argv) {
    // Runs without a display unless a platform was chosen outside.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir busFolder;
    // The bus must exist before QApplication so the program's first session-bus connection already
    // goes to it.
    BusAddress = busFolder.isValid() ? StartPrivateBus(busFolder.path()) : QString();
    if (BusAddress.isEmpty()) {
        std::fprintf(stderr, "could not start dbus-daemon (installed by scripts/setup)\n");
        return 1;
    }
    // Qt's session bus is taken from this variable, so sessionBus() and the program under test
    // both reach the private daemon.
    qputenv("DBUS_SESSION_BUS_ADDRESS", BusAddress.toUtf8());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_desktopbus.moc"

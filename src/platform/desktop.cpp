#include "platform/desktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>

namespace platform {
namespace {

TDesktopHooks& Hooks() {
    static TDesktopHooks hooks;
    return hooks;
}

// Registered now, or started by the bus on the first call (file managers often are).
bool Offered(const QDBusConnection& bus, const QString& service) {
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(service).value())
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

void OpenFolder(const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

TDesktopHooks SetDesktopHooks(TDesktopHooks hooks) {
    std::swap(Hooks(), hooks);
    return hooks;
}

void OpenFile(const QString& path) {
    if (Hooks().openFile) {
        Hooks().openFile(path);
        return;
    }
    // A file URL carries blanks and other awkward characters safely, unlike a command line.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

void ShowInFolder(const QString& path) {
    if (Hooks().showInFolder) {
        Hooks().showInFolder(path);
        return;
    }
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!Offered(bus, QString::fromLatin1(FileManagerService))) {
        OpenFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(FileManagerService), QStringLiteral("/org/freedesktop/FileManager1"),
        QString::fromLatin1(FileManagerService), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    // A file manager started by the bus takes a moment; the window must not wait for it. One
    // that fails leaves the folder to the desktop's default handler.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 15000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder](QDBusPendingCallWatcher* finished) {
                         if (finished->isError())
                             OpenFolder(folder);
                         finished->deleteLater();
                     });
}

bool Notify(const QString& summary, const QString& body) {
    if (Hooks().notify)
        return Hooks().notify(summary, body);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!Offered(bus, QString::fromLatin1(NotificationService)))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(NotificationService), QStringLiteral("/org/freedesktop/Notifications"),
        QString::fromLatin1(NotificationService), QStringLiteral("Notify"));
    QVariantMap hints;
    // Lets the notification server show the program's own name and icon.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velmora"));
    const QString application = QGuiApplication::applicationDisplayName();
    call << (application.isEmpty() ? QStringLiteral("Velmora") : application) << uint(0)
         << QStringLiteral("velmora") << summary << body << QStringList() << hints << int(-1);
    // Nothing waits for the answer: the notification's id is of no use here.
    bus.asyncCall(call);
    return true;
}

} // namespace platform

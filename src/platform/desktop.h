#pragma once

#include <QString>

#include <functional>

// What the program asks of the desktop beyond the shell's pages and boxes: opening a saved file,
// showing it in its folder, and a notification. Each passes through this one place so that tests
// can stand in for it. Main thread only (D-Bus answers arrive through the event loop).
namespace platform {

// Opens a file with the desktop's default application for it. Errors are ignored.
void OpenFile(const QString& path);
// Shows the folder that holds path: with the file selected where the file manager offers
// org.freedesktop.FileManager1 on the session bus, else the folder itself is opened. Errors are
// ignored.
void ShowInFolder(const QString& path);
// A desktop notification through org.freedesktop.Notifications on the session bus. Returns
// whether it was handed to a notification service; without one nothing happens.
bool Notify(const QString& summary, const QString& body);

// Test seam: any hook that is set replaces the real facility.
struct TDesktopHooks {
    std::function<void(const QString& path)> openFile;
    std::function<void(const QString& path)> showInFolder;
    std::function<bool(const QString& summary, const QString& body)> notify;
};
// Installs hooks and returns the previous ones.
TDesktopHooks SetDesktopHooks(TDesktopHooks hooks);

// The names on the session bus, for the services that answer there.
inline constexpr const char* FileManagerService = "org.freedesktop.FileManager1";
inline constexpr const char* NotificationService = "org.freedesktop.Notifications";

} // namespace platform

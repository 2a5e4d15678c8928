#pragma once

#include <QDBusConnection>
#include <QString>

namespace ui {

// Hands a file or a folder to the desktop: the file opens with its default application, the folder in
// the file browser. Each answers false when nothing on the desktop took it. Tests put a recorder in
// its place.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    virtual bool openFile(const QString &path) = 0;
    virtual bool openDirectory(const QString &path) = 0;
    // Shows the file selected in its folder where the file manager offers that, else opens the folder.
    virtual bool showFile(const QString &path) = 0;

    // The desktop's own, on the session bus.
    static DesktopOpener &system();
};

// The desktop's own: QDesktopServices, and the file manager's ShowItems call on `bus`
// (org.freedesktop.FileManager1) for showing a file.
class DesktopServicesOpener : public DesktopOpener {
public:
    explicit DesktopServicesOpener(const QDBusConnection &bus) : m_bus(bus) {}
    bool openFile(const QString &path) override;
    bool openDirectory(const QString &path) override;
    bool showFile(const QString &path) override;

private:
    QDBusConnection m_bus;
};

} // namespace ui

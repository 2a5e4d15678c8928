#include "ui/DesktopOpener.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace ui {

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// A file manager that is running, or that the bus can start.
bool hasFileManager(const QDBusConnection &bus) {
    QDBusConnectionInterface *names = bus.interface();
    if (!names)
        return false;
    if (names->isServiceRegistered(fileManagerService))
        return true;
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(fileManagerService);
}

} // namespace

bool DesktopServicesOpener::openFile(const QString &path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool DesktopServicesOpener::openDirectory(const QString &path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool DesktopServicesOpener::showFile(const QString &path) {
    if (m_bus.isConnected() && hasFileManager(m_bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(fileManagerService,
                                                           QStringLiteral("/org/freedesktop/FileManager1"),
                                                           fileManagerService, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        // A file manager that is being started answers within moments; one that hangs must not hold the
        // window for long.
        if (m_bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage)
            return true;
    }
    return openDirectory(QFileInfo(path).path());
}

DesktopOpener &DesktopOpener::system() {
    static DesktopServicesOpener opener(QDBusConnection::sessionBus());
    return opener;
}

} // namespace ui

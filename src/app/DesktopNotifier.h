#pragma once

#include <QDBusConnection>
#include <QString>

namespace app {

// Desktop notifications through the freedesktop notification service on the session bus. Without a
// bus or a service the notification is simply not shown: it only repeats what the window says.
class DesktopNotifier {
public:
    explicit DesktopNotifier(const QDBusConnection &bus = QDBusConnection::sessionBus());

    // False when there was no bus to send to.
    bool notify(const QString &summary, const QString &body);

private:
    QDBusConnection m_bus;
};

} // namespace app

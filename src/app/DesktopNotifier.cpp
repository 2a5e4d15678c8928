#include "app/DesktopNotifier.h"

#include <QDBusMessage>
#include <QVariantMap>

namespace app {

DesktopNotifier::DesktopNotifier(const QDBusConnection &bus) : m_bus(bus) {}

bool DesktopNotifier::notify(const QString &summary, const QString &body) {
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Application, id to replace (none), icon, summary, body, actions, hints, time-out (the server's).
    call << QStringLiteral("TessarinX") << 0u << QStringLiteral("tessarinx") << summary << body
         << QStringList() << QVariantMap() << -1;
    // No answer is awaited: an absent service costs nothing but the message.
    call.setAutoStartService(true);
    return m_bus.send(call);
}

} // namespace app

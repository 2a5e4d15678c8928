/*
 * Sends two kinds of D-Bus messages: notifications with a button, and progress updates for docks.
 * notify() sends without waiting and stores the number that comes back in m_sent;
 * onActionInvoked() uses that set to pick out clicks on its own notifications and turns them into
 * openFolderRequested(). LauncherEntry::show() keeps the last values it was given and sends a
 * signal only when one changes. Without a bus connection neither sends anything.
 */
#include "app/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

const QString notifications = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(QString desktopEntry, const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_desktopEntry(std::move(desktopEntry)), m_bus(bus) {
    // The empty service name accepts the signal from any sender, so clicks on other applications'
    // notifications can arrive too and onActionInvoked() must filter them.
    if (m_bus.isConnected())
        m_bus.connect(QString(), notificationsPath, notifications, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString)));
}

bool DesktopNotifier::notify(const QString &summary, const QString &body) {
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(notifications, notificationsPath, notifications,
                                                       QStringLiteral("Notify"));
    // Application, id to replace (none), icon, summary, body, actions, hints, time-out (the server's).
    call << QStringLiteral("TessarinX") << 0u << QStringLiteral("tessarinx") << summary << body
         << QStringList{QLatin1String(openFolderAction), QStringLiteral("폴더 열기")}
         << QVariantMap{{QStringLiteral("desktop-entry"), m_desktopEntry}} << -1;
    call.setAutoStartService(true);
    // The answer, the notification's number, arrives later; an absent service costs only the message.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answered) {
        const QDBusPendingReply<uint> reply = *answered;
        // Only a valid reply holds a number; until it arrives, a click on the notification is not
        // recognised.
        if (reply.isValid())
            m_sent.insert(reply.value());
        answered->deleteLater();
    });
    return true;
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action) {
    if (m_sent.contains(id) && action == QLatin1String(openFolderAction))
        Q_EMIT openFolderRequested();
}

LauncherEntry::LauncherEntry(const QString &desktopEntry, const QDBusConnection &bus)
    : m_appUri(QStringLiteral("application://") + desktopEntry + QStringLiteral(".desktop")), m_bus(bus) {}

void LauncherEntry::show(bool running, double ratio, qsizetype filesLeft) {
    // Rounds down, so 0.999 shows 99 and 100 appears only at a full ratio. A stopped queue is
    // reduced to 0 percent and 0 files, so repeated stopped calls compare equal.
    const int percent = running ? static_cast<int>(std::floor(std::clamp(ratio, 0.0, 1.0) * 100)) : 0;
    if (!running)
        filesLeft = 0;
    // The starting values of -1 in the header make the first call pass this test, even for a
    // stopped queue.
    if (running == m_running && percent == m_percent && filesLeft == m_filesLeft)
        return;
    m_running = running;
    m_percent = percent;
    m_filesLeft = filesLeft;
    if (!m_bus.isConnected())
        return;
    QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/org/example/tessarinx/LauncherEntry"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    update << m_appUri
           << QVariantMap{{QStringLiteral("progress"), percent / 100.0},
                          {QStringLiteral("progress-visible"), running},
                          {QStringLiteral("count"), static_cast<qint64>(filesLeft)},
                          {QStringLiteral("count-visible"), running && filesLeft > 0}};
    m_bus.send(update);
}

} // namespace app

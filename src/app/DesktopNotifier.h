#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

namespace app {

// Desktop notifications through the freedesktop notification service on the session bus. Without a
// bus or a service the notification is simply not shown: it only repeats what the window says.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char *openFolderAction = "open-folder";

    // `desktopEntry` names the application's desktop file (without ".desktop"), by which the desktop
    // groups and styles the application's notifications.
    explicit DesktopNotifier(QString desktopEntry, const QDBusConnection &bus = QDBusConnection::sessionBus(),
                             QObject *parent = nullptr);

    // A notification from the application that offers 폴더 열기. False when there was no bus to send to.
    bool notify(const QString &summary, const QString &body);

Q_SIGNALS:
    // The user chose 폴더 열기 on one of this notifier's notifications.
    void openFolderRequested();

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);

private:
    QString m_desktopEntry;
    QDBusConnection m_bus;
    // The notifications this notifier sent, by the service's numbers: actions of others are not ours.
    QSet<uint> m_sent;
};

// The application's entry in a dock or taskbar: the queue's progress and the files left, through the
// launcher-entry signal that docks and task managers read from the session bus.
class LauncherEntry {
public:
    explicit LauncherEntry(const QString &desktopEntry,
                           const QDBusConnection &bus = QDBusConnection::sessionBus());

    // Sent when what the entry shows changes: whole percents, the count, shown or not.
    void show(bool running, double ratio, qsizetype filesLeft);

private:
    QString m_appUri;
    QDBusConnection m_bus;
    int m_percent = -1;
    qsizetype m_filesLeft = -1;
    bool m_running = false;
};

} // namespace app

#include "app/DesktopNotifier.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using app::DesktopNotifier;

// Notifications reach a notification service on a private session bus of the test's own, and
// without a bus they are dropped without a word.
namespace {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList received;

public Q_SLOTS:
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &, int) {
        received.append(appName + QLatin1Char('|') + icon + QLatin1Char('|') + summary + QLatin1Char('|') +
                        body);
        return 1;
    }
};

class PrivateBus {
public:
    PrivateBus() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1"),
                        QStringLiteral("--address=unix:dir=") + m_dir.path()});
        if (m_daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    QString address;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

TEST(DesktopNotifier, SendsToTheNotificationServiceOfTheBus) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("server"));
    ASSERT_TRUE(serverBus.isConnected());

    // A bus without the service: the message is sent and nothing else happens.
    QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("client"));
    EXPECT_TRUE(DesktopNotifier(clientBus).notify(QStringLiteral("알림"), QStringLiteral("없음")));

    NotificationServer server;
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                         QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(DesktopNotifier(clientBus).notify(QStringLiteral("알림"),
                                                  QStringLiteral("다운로드가 완료되었습니다.")));
    EXPECT_TRUE(waitUntil([&] { return !server.received.isEmpty(); }, 10000));
    EXPECT_EQ(server.received,
              QStringList{QStringLiteral("TessarinX|tessarinx|알림|다운로드가 완료되었습니다.")});

    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
}

TEST(DesktopNotifier, WithoutABusDoesNothing) {
    QTemporaryDir dir;
    QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + dir.path() + QStringLiteral("/none"), QStringLiteral("none"));
    EXPECT_FALSE(
        DesktopNotifier(none).notify(QStringLiteral("알림"), QStringLiteral("다운로드가 완료되었습니다.")));
}

} // namespace

#include "DesktopNotifierTest.moc"

#include "app/DesktopNotifier.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using app::DesktopNotifier;
using app::LauncherEntry;

// Notifications reach a notification service on a private session bus of the test's own, and
// without a bus they are dropped without a word.
namespace {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList received;
    QStringList actions;
    QVariantMap hints;

public Q_SLOTS:
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary,
                const QString &body, const QStringList &offered, const QVariantMap &given, int) {
        received.append(appName + QLatin1Char('|') + icon + QLatin1Char('|') + summary + QLatin1Char('|') +
                        body);
        actions = offered;
        hints = given;
        return 7;
    }
};

// Takes the launcher-entry signals sent on the bus, as a dock does.
class LauncherListener : public QObject {
    Q_OBJECT
public:
    QStringList updates;

public Q_SLOTS:
    void Update(const QString &appUri, const QVariantMap &properties) {
        updates.append(QStringLiteral("%1 progress=%2 visible=%3 count=%4 count-visible=%5")
                           .arg(appUri)
                           .arg(properties.value(QStringLiteral("progress")).toDouble())
                           .arg(properties.value(QStringLiteral("progress-visible")).toBool())
                           .arg(properties.value(QStringLiteral("count")).toLongLong())
                           .arg(properties.value(QStringLiteral("count-visible")).toBool()));
    }
};

TEST(DesktopNotifier, SendsToTheNotificationServiceOfTheBusAndOffersTheFolder) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("server"));
    ASSERT_TRUE(serverBus.isConnected());
    QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("client"));

    {
        // A bus without the service: the message is sent and nothing else happens.
        DesktopNotifier notifier(QStringLiteral("org.example.tessarinx"), clientBus);
        EXPECT_TRUE(notifier.notify(QStringLiteral("알림"), QStringLiteral("없음")));
    }

    NotificationServer server;
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                         QDBusConnection::ExportAllSlots));
    DesktopNotifier notifier(QStringLiteral("org.example.tessarinx"), clientBus);
    int folderRequests = 0;
    QObject::connect(&notifier, &DesktopNotifier::openFolderRequested, [&] { ++folderRequests; });
    EXPECT_TRUE(notifier.notify(QStringLiteral("알림"), QStringLiteral("다운로드가 완료되었습니다.")));
    EXPECT_TRUE(waitUntil([&] { return !server.received.isEmpty(); }, 10000));
    EXPECT_EQ(server.received,
              QStringList{QStringLiteral("TessarinX|tessarinx|알림|다운로드가 완료되었습니다.")});
    EXPECT_EQ(server.actions, (QStringList{QStringLiteral("open-folder"), QStringLiteral("폴더 열기")}));
    EXPECT_EQ(server.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("org.example.tessarinx"));

    // The user's choice on another application's notification, or another action, is not ours.
    const auto invoke = [&](uint id, const char *action) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QString::fromLatin1(action);
        serverBus.send(signal);
    };
    // Once the notification's number has come back, the choice counts. Signals of one sender arrive in
    // order: when the last has counted, the others have been heard.
    EXPECT_TRUE(waitUntil([&] { return notifier.findChildren<QDBusPendingCallWatcher *>().isEmpty(); }));
    invoke(8, "open-folder");
    invoke(7, "default");
    invoke(7, "open-folder");
    EXPECT_TRUE(waitUntil([&] { return folderRequests > 0; }, 10000));
    EXPECT_EQ(folderRequests, 1);

    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
}

// The dock hears the progress in whole percents and the files left, once for each change it would show.
TEST(LauncherEntry, TellsTheDockTheQueuesProgressAndFilesLeft) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection dockBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("dock"));
    QDBusConnection appBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("app"));
    LauncherListener dock;
    ASSERT_TRUE(dockBus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                QStringLiteral("Update"), &dock, SLOT(Update(QString, QVariantMap))));
    // The match rule goes out without a reply, and the bus drops signals sent before it has it. The bus
    // answers a connection's calls in order: once a later call is answered, the rule is in place.
    const QDBusMessage answered = dockBus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    ASSERT_EQ(answered.type(), QDBusMessage::ReplyMessage) << answered.errorMessage().toStdString();

    LauncherEntry entry(QStringLiteral("org.example.tessarinx"), appBus);
    entry.show(true, 0.0, 3);
    entry.show(true, 0.421, 3);
    entry.show(true, 0.425, 3); // the same whole percent: nothing new to show
    entry.show(true, 0.5, 2);
    entry.show(false, 1.0, 0);
    const QString app = QStringLiteral("application://org.example.tessarinx.desktop");
    const QStringList expected{
        app + QStringLiteral(" progress=0 visible=1 count=3 count-visible=1"),
        app + QStringLiteral(" progress=0.42 visible=1 count=3 count-visible=1"),
        app + QStringLiteral(" progress=0.5 visible=1 count=2 count-visible=1"),
        app + QStringLiteral(" progress=0 visible=0 count=0 count-visible=0"),
    };
    EXPECT_TRUE(waitUntil([&] { return dock.updates.size() >= expected.size(); }, 10000));
    pumpEvents(100);
    EXPECT_EQ(dock.updates, expected);

    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
}

TEST(DesktopNotifier, WithoutABusDoesNothing) {
    QTemporaryDir dir;
    QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + dir.path() + QStringLiteral("/none"), QStringLiteral("none"));
    EXPECT_FALSE(DesktopNotifier(QStringLiteral("org.example.tessarinx"), none)
                     .notify(QStringLiteral("알림"), QStringLiteral("다운로드가 완료되었습니다.")));
}

} // namespace

#include "DesktopNotifierTest.moc"

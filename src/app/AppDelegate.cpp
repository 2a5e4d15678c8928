#include "app/AppDelegate.h"

#include "app/AppLog.h"
#include "app/DesktopNotifier.h"
#include "app/MainTabViewController.h"
#include "app/SingleInstance.h"
#include "app/WindowController.h"
#include "engine/DownloadTexts.h"
#include "engine/EngineContext.h"
#include "ui/DownloadViewController.h"
#include "web/PanelPresenter.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace app {

using engine::AlertTexts;
using engine::CipherFileNotice;
using engine::EngineContext;
using web::MessageBoxPanelPresenter;

AppDelegate::AppDelegate(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_context(std::make_unique<EngineContext>(m_options.service, m_options.configDir)),
      m_ownPanels(m_options.panels ? nullptr : std::make_unique<MessageBoxPanelPresenter>()),
      m_panels(m_options.panels ? m_options.panels : m_ownPanels.get()) {}

AppDelegate::~AppDelegate() {
    // The window's pages go before their profile.
    m_notifier.reset();
    m_window.reset();
    m_profile.reset();
}

bool AppDelegate::applicationDidFinishLaunching() {
    m_instance = std::make_unique<SingleInstance>(m_context->settings.configDir());
    const EngineContext::StoreClaim claim = m_context->claimStore();
    if (claim.outcome == EngineContext::StoreClaim::HeldElsewhere) {
        m_instance->notifyRunning();
        return false;
    }
    if (claim.outcome == EngineContext::StoreClaim::Failed) {
        reportLaunchFailure(claim.reason);
        return false;
    }
    m_instance->listen();

    // The stored queue is back before any screen shows it or anything can save it.
    m_context->launch();
    m_context->enableFastDownload();
    m_context->manager.setCompletionAlert(this);

    // A named profile keeps the user signed in across runs.
    m_profile = m_options.offTheRecordProfile
                    ? std::make_unique<QWebEngineProfile>()
                    : std::make_unique<QWebEngineProfile>(QStringLiteral("TessarinX"));
    // The page asks for fonts this platform lacks; its fallback is the application's Korean font.
    const QString family = QGuiApplication::font().family();
    m_profile->settings()->setFontFamily(QWebEngineSettings::StandardFont, family);
    m_profile->settings()->setFontFamily(QWebEngineSettings::SansSerifFont, family);
    m_window = std::make_unique<WindowController>(*m_context, m_profile.get(), *m_panels);
    connect(m_instance.get(), &SingleInstance::raiseRequested, m_window.get(), [window = m_window.get()] {
        window->showNormal();
        window->raise();
        window->activateWindow();
    });
    if (m_options.desktopNotifications) {
        const QString entry = QGuiApplication::desktopFileName();
        m_notifier = std::make_unique<DesktopNotifier>(entry);
        connect(m_notifier.get(), &DesktopNotifier::openFolderRequested, m_window->tabs(),
                &MainTabViewController::openBaseDownloadFolder);
        m_launcherEntry = std::make_unique<LauncherEntry>(entry);
        connect(m_window->tabs()->downloadViewController(), &ui::DownloadViewController::queueProgressChanged,
                this, [this](bool running, double ratio, qsizetype filesLeft) {
                    m_launcherEntry->show(running, ratio, filesLeft);
                });
    }
    m_window->show();
    // The keyboard goes to the new window even where no window manager hands it over.
    m_window->activateWindow();
    if (const CipherFileNotice &notice = m_context->installation.cipherFileNotice; !notice.isEmpty())
        m_panels->alert(m_window.get(), QString::fromUtf8(AlertTexts::title), notice.alert);
    return true;
}

void AppDelegate::reportLaunchFailure(const QString &reason) {
    m_launchFailed = true;
    qCWarning(app::lcApp, "%s", qUtf8Printable(reason));
    m_panels->alert(nullptr, QString::fromUtf8(AlertTexts::title),
                    QString::fromUtf8(AlertTexts::storeLockFailed) + QLatin1Char('\n') + reason);
}

void AppDelegate::applicationWillTerminate() {
    m_context->manager.saveDownloadQueueNow();
}

void AppDelegate::showDownloadsComplete(qsizetype failedCount) {
    // The manager publishes its stopped state right after this returns: the alert waits for the next
    // turn of the event loop, so the start/stop button shows its new state behind it.
    QTimer::singleShot(0, this, [this, failedCount] {
        const QString alertTitle = QString::fromUtf8(AlertTexts::title);
        const QString alertMessage = AlertTexts::downloadsCompleteText(failedCount);
        // A user in another window learns it from the desktop as well.
        if (m_notifier && m_window && !m_window->isActiveWindow())
            m_notifier->notify(alertTitle, alertMessage);
        m_panels->alert(m_window.get(), alertTitle, alertMessage);
    });
}

} // namespace app

#pragma once

#include "engine/DownloadManager.h"
#include "engine/InstallationSettings.h"

#include <QObject>

#include <memory>

class QWebEngineProfile;

namespace engine {
class EngineContext;
}
namespace web {
class PanelPresenter;
}

namespace app {

class DesktopNotifier;
class LauncherEntry;
class SingleInstance;
class WindowController;

// Starts the application: one process per download queue, the settings and the stored queue loaded
// before any screen exists, the main window; and saves the queue when the application ends.
class AppDelegate : public QObject, public engine::CompletionAlert {
    Q_OBJECT
public:
    struct Options {
        engine::InstallationSettings::Overrides service;
        QString configDir;                     // empty: the user's configuration folder
        web::PanelPresenter *panels = nullptr; // empty: modal message boxes
        bool offTheRecordProfile = false;      // keep no cookies or cache on disk (tests)
        // Notifications and the launcher entry's progress; off in tests, which run on a developer's desktop.
        bool desktopNotifications = true;
    };

    explicit AppDelegate(Options options, QObject *parent = nullptr);
    ~AppDelegate() override;

    // False when another launch already runs with this queue (it has been asked to come to the front),
    // or when the queue's lock cannot be made (said on the console and in an alert; launchFailed()).
    bool applicationDidFinishLaunching();
    bool launchFailed() const { return m_launchFailed; }
    void applicationWillTerminate();

    void showDownloadsComplete(qsizetype failedCount) override;

    engine::EngineContext &context() { return *m_context; }
    WindowController *window() const { return m_window.get(); }

private:
    void reportLaunchFailure(const QString &reason);

    Options m_options;
    std::unique_ptr<engine::EngineContext> m_context;
    std::unique_ptr<web::PanelPresenter> m_ownPanels;
    web::PanelPresenter *m_panels;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<WindowController> m_window;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<LauncherEntry> m_launcherEntry;
    bool m_launchFailed = false;
};

} // namespace app

#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace engine {

// The user-defaults store: an INI file in the user's configuration folder (XDG_CONFIG_HOME honoured).
// Every write is synced at once; QSettings writes through a temporary file and a rename. Something
// other than a regular file at the file's name is moved aside, never read; when it cannot be, the
// store stays empty, keeps nothing, and says why in problem().
class SettingsStore {
public:
    static constexpr const char *basePathKey = "base_path";
    static constexpr const char *useDownloadFastKey = "use_download_fast";
    static constexpr const char *windowGeometryKey = "window_geometry";
    static constexpr const char *queueColumnsKey = "queue_columns";
    static constexpr const char *windowTabKey = "window_tab";

    // The store of this user; `configDir` overrides the folder (tests).
    explicit SettingsStore(const QString &configDir = QString());

    // The folder holding the settings file and the stored queue.
    const QString &configDir() const { return m_configDir; }
    QString queueFilePath() const;
    // Why the store cannot be kept this run, or the empty text.
    const QString &problem() const { return m_problem; }

    // The settings, typed and checked here, each under its key:
    // base_path, the download folder: an absolute path. Missing, empty or relative, the user's Downloads
    // folder is taken and written back, so that the files never land under the working folder.
    QString basePath();
    void setBasePath(const QString &path);
    // use_download_fast: a boolean (an INI file keeps it as the text "true" or "false"). A stored one is
    // written back as a boolean; without one it is on and the key stays absent.
    bool useDownloadFast();
    void setUseDownloadFast(bool on);
    // window_geometry, queue_columns: the window's layout as Qt saves it, kept as Base64 text; empty
    // when there is none.
    QByteArray layout(const char *key) const;
    void setLayout(const char *key, const QByteArray &state);
    // window_tab: the tab shown last, 0 (the page) or 1 (the queue); anything else reads as 0.
    int windowTab() const;
    void setWindowTab(int tab);

    // `~/.config/TessarinX` or `$XDG_CONFIG_HOME/TessarinX`.
    static QString defaultConfigDir();

private:
    QVariant value(const char *key) const;
    void setValue(const char *key, const QVariant &value);

    QString m_configDir;
    QString m_problem;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace engine

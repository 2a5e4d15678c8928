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

    // The store of this user; `configDir` overrides the folder (tests).
    explicit SettingsStore(const QString &configDir = QString());

    // The folder holding the settings file and the stored queue.
    const QString &configDir() const { return m_configDir; }
    QString queueFilePath() const;
    // Why the store cannot be kept this run, or the empty text.
    const QString &problem() const { return m_problem; }

    bool contains(const QString &key) const;
    QVariant value(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);

    // `~/.config/TessarinX` or `$XDG_CONFIG_HOME/TessarinX`.
    static QString defaultConfigDir();

private:
    QString m_configDir;
    QString m_problem;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace engine

#include "engine/SettingsStore.h"

#include <QDir>
#include <QStandardPaths>

namespace engine {

QString SettingsStore::defaultConfigDir() {
    // GenericConfigLocation honours XDG_CONFIG_HOME and falls back to ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/TessarinX");
}

SettingsStore::SettingsStore(const QString &configDir)
    : m_configDir(configDir.isEmpty() ? defaultConfigDir() : configDir) {
    QDir().mkpath(m_configDir);
    m_settings =
        std::make_unique<QSettings>(m_configDir + QStringLiteral("/TessarinX.ini"), QSettings::IniFormat);
}

QString SettingsStore::queueFilePath() const {
    return m_configDir + QStringLiteral("/keep_data");
}

bool SettingsStore::contains(const QString &key) const {
    return m_settings->contains(key);
}

QVariant SettingsStore::value(const QString &key) const {
    return m_settings->value(key);
}

void SettingsStore::setValue(const QString &key, const QVariant &value) {
    m_settings->setValue(key, value);
    m_settings->sync();
}

} // namespace engine

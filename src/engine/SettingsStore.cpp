#include "engine/SettingsStore.h"

#include "engine/ConfigEntry.h"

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
    const QString path = m_configDir + QStringLiteral("/TessarinX.ini");
    if (moveAsideUnlessRegular(path, &m_problem))
        m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    else
        m_problem = QStringLiteral("error : the settings cannot be kept: ") + m_problem;
}

QString SettingsStore::queueFilePath() const {
    return m_configDir + QStringLiteral("/keep_data");
}

bool SettingsStore::contains(const QString &key) const {
    return m_settings && m_settings->contains(key);
}

QVariant SettingsStore::value(const QString &key) const {
    return m_settings ? m_settings->value(key) : QVariant();
}

void SettingsStore::setValue(const QString &key, const QVariant &value) {
    if (!m_settings)
        return;
    m_settings->setValue(key, value);
    m_settings->sync();
}

} // namespace engine

/*
 * Typed getters and setters all go through value() and setValue(), which alone use the QSettings
 * object after construction. When the constructor could not create that object, reads yield an
 * invalid QVariant and writes are dropped, so the getters fall back to their defaults. basePath()
 * and useDownloadFast() may write while reading, which is why they are not const.
 */
#include "engine/SettingsStore.h"

#include "engine/ConfigEntry.h"

#include <QDir>
#include <QStandardPaths>

#include <optional>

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
    // On refusal m_problem already holds the reason, and the else branch only puts a prefix before
    // it.
    if (moveAsideUnlessRegular(path, &m_problem))
        m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    else
        m_problem = QStringLiteral("error : the settings cannot be kept: ") + m_problem;
}

QString SettingsStore::queueFilePath() const {
    return m_configDir + QStringLiteral("/keep_data");
}

QVariant SettingsStore::value(const char *key) const {
    return m_settings ? m_settings->value(QLatin1String(key)) : QVariant();
}

void SettingsStore::setValue(const char *key, const QVariant &value) {
    if (!m_settings)
        return;
    m_settings->setValue(QLatin1String(key), value);
    m_settings->sync();
}

QString SettingsStore::basePath() {
    const QVariant stored = value(basePathKey);
    // The type is checked before converting: QSettings parses an unquoted INI value with a comma
    // as a string list, which is replaced like a missing path.
    if (stored.typeId() == QMetaType::QString && QDir::isAbsolutePath(stored.toString()))
        return stored.toString();
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    setValue(basePathKey, downloads);
    return downloads;
}

void SettingsStore::setBasePath(const QString &path) {
    setValue(basePathKey, path);
}

bool SettingsStore::useDownloadFast() {
    const QVariant stored = value(useDownloadFastKey);
    std::optional<bool> on;
    if (stored.typeId() == QMetaType::Bool) {
        on = stored.toBool();
    } else if (stored.typeId() == QMetaType::QString) {
        const QString text = stored.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("false"))
            on = text == QLatin1String("true");
    }
    // Unrecognised text such as "1" also ends here and stays stored as it is, while " TRUE " was
    // accepted above as true.
    if (!on)
        return true;
    setValue(useDownloadFastKey, *on);
    return *on;
}

void SettingsStore::setUseDownloadFast(bool on) {
    setValue(useDownloadFastKey, on);
}

QByteArray SettingsStore::layout(const char *key) const {
    return QByteArray::fromBase64(value(key).toString().toLatin1());
}

void SettingsStore::setLayout(const char *key, const QByteArray &state) {
    // Base64 is plain ASCII, so the Latin-1 conversions here and in layout() lose nothing.
    setValue(key, QString::fromLatin1(state.toBase64()));
}

int SettingsStore::windowTab() const {
    bool ok = false;
    const int tab = value(windowTabKey).toInt(&ok);
    return ok && (tab == 0 || tab == 1) ? tab : 0;
}

void SettingsStore::setWindowTab(int tab) {
    // A tab of 2 or -1 is stored as 0.
    setValue(windowTabKey, tab == 1 ? 1 : 0);
}

} // namespace engine

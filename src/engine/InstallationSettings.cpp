/*
 * Resolves the installation's settings once into a plain struct, taking for each text the first
 * source that holds more than blanks. Non-regular installation files are dealt with before
 * QSettings opens anything, then the service origins, the timeout and the cipher pair are filled
 * in. Only when key or IV is still missing does control pass to the cipher file, which is read, or
 * moved aside and replaced by a random pair. Trouble there comes back as a notice, which is logged
 * and also kept in the result for the user's alert.
 */
#include "engine/InstallationSettings.h"

#include "engine/ConfigEntry.h"
#include "engine/DownloadTexts.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QRandomGenerator>
#include <QSettings>

namespace engine {

using protocol::AES256Cryption;

namespace {

// The two cipher names serve both installation.ini and cipher.ini. Renaming one would make an
// existing cipher.ini look unusable, so it would be moved aside and a new pair generated.
constexpr const char *serviceRootKey = "service_root";
constexpr const char *serviceHostKey = "service_web_host";
constexpr const char *cipherKeyKey = "cipher_key_hex";
constexpr const char *cipherIvKey = "cipher_iv_hex";

// Order is precedence. A blank candidate counts as absent, so "  " on the command line lets the
// environment decide; the result is empty when all are blank.
QString firstNonEmpty(std::initializer_list<QString> candidates) {
    for (const QString &candidate : candidates) {
        if (!candidate.trimmed().isEmpty())
            return candidate.trimmed();
    }
    return {};
}

QString fromEnvironment(const char *name) {
    return qEnvironmentVariable(name);
}

// "90" gives 90, while "0", "86401" and "2m" each give a warning and the default. The upper bound
// also keeps the later conversion to milliseconds within an int: 86400 * 1000 is 86,400,000.
int idleTimeoutSeconds() {
    const QString text = fromEnvironment("TESSARINX_IDLE_TIMEOUT").trimmed();
    if (text.isEmpty())
        return InstallationSettings::defaultIdleTimeoutSeconds;
    bool ok = false;
    const int seconds = text.toInt(&ok);
    if (ok && seconds >= 1 && seconds <= InstallationSettings::maxIdleTimeoutSeconds)
        return seconds;
    qCWarning(engine::lcEngine, "TESSARINX_IDLE_TIMEOUT takes 1 to %d seconds, not \"%s\"; %d is used",
              InstallationSettings::maxIdleTimeoutSeconds, qUtf8Printable(text),
              InstallationSettings::defaultIdleTimeoutSeconds);
    return InstallationSettings::defaultIdleTimeoutSeconds;
}

// Strips repeated slashes too, so "host//" becomes "host"; an empty text ends the loop at once.
QString withoutTrailingSlash(QString origin) {
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

// Gives two hex digits per byte, drawn from the operating system's generator because the result
// serves as key material. The buffer may start uninitialized since every byte is overwritten.
QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toHex());
}

CipherFileNotice keptAsideNotice(const QString &path, const QString &aside) {
    // Both values go into one arg() call, so a "%2" that happens to be in the path is not taken
    // for a placeholder.
    return {QStringLiteral("the cipher file %1 held no usable key and IV; it is kept as %2 and a new pair "
                           "takes its place (a stored queue the new pair cannot read is kept aside as well)")
                .arg(path, aside),
            QString::fromUtf8(AlertTexts::cipherFileKeptAside).arg(path, aside)};
}

CipherFileNotice notKeptAsideNotice(const QString &path, const QString &error) {
    return {QStringLiteral("error : the cipher file %1 holds no usable key and IV and cannot be kept aside "
                           "(%2); it is left as it is, and the stored queue is neither read nor written in "
                           "this run")
                .arg(path, error),
            QString::fromUtf8(AlertTexts::cipherFileLeft).arg(path, error)};
}

CipherFileNotice notWrittenNotice(const QString &error, const QString &aside) {
    CipherFileNotice notice{
        QStringLiteral(
            "error : the new cipher key and IV could not be stored (%1); a queue saved in this run "
            "cannot be read after a restart")
            .arg(error),
        QString::fromUtf8(AlertTexts::cipherPairNotStored).arg(error)};
    // The aside path is empty when no old file had to be moved, and then there is nothing to add.
    if (!aside.isEmpty()) {
        notice.console += QStringLiteral("; the old cipher file is kept as %1").arg(aside);
        notice.alert += QString::fromUtf8(AlertTexts::oldCipherFileKeptAs).arg(aside);
    }
    return notice;
}

// The pair in cipher.ini, or a new one generated and kept there, readable by this user only: it
// protects the stored queue, which holds the users' passwords. A file that exists but yields no usable
// pair is never replaced silently, since the stored queue can be read only with the pair it was written
// with: it is moved aside first, and when that fails it stays and no pair is configured.
CipherFileNotice readOrCreateCipherPair(const QString &configDir, QString &keyHex, QString &ivHex) {
    const QString path = configDir + QStringLiteral("/cipher.ini");
    QString aside;
    // Anything but a regular file (a FIFO would hold the start for good) holds no usable pair either.
    if (const ConfigEntry entry = ConfigEntry::at(path); entry.kind != ConfigEntry::Missing) {
        if (entry.kind == ConfigEntry::Regular) {
            QSettings stored(path, QSettings::IniFormat);
            keyHex = stored.value(QLatin1String(cipherKeyKey)).toString();
            ivHex = stored.value(QLatin1String(cipherIvKey)).toString();
            // Key and IV are judged together: one that cannot be used condemns the file, and both
            // are generated anew.
            if (AES256Cryption::canMakeCipher(keyHex, ivHex))
                return {};
        }
        QString error;
        aside = DurableFile::moveAside(path, QStringLiteral(".unusable-"), &error);
        if (aside.isEmpty()) {
            // The file may have yielded texts that make no cipher. Clearing both tells the caller
            // that no pair is configured.
            keyHex.clear();
            ivHex.clear();
            return notKeptAsideNotice(path, error);
        }
    }
    // 32 bytes make the 256-bit key (64 hex digits) and 16 bytes the IV of one AES block (32 hex
    // digits).
    keyHex = randomHex(32);
    ivHex = randomHex(16);
    QDir().mkpath(configDir);
    // QSettings reads the [General] section as keys without a group, which is how the lookup above
    // asks for them.
    const QByteArray text = QStringLiteral("[General]\n%1=%2\n%3=%4\n")
                                .arg(QLatin1String(cipherKeyKey), keyHex, QLatin1String(cipherIvKey), ivHex)
                                .toUtf8();
    QString error;
    // When writing fails the new pair stays in keyHex and ivHex, so this run still works with it.
    if (!DurableFile::write(path, text, &error))
        return notWrittenNotice(error, aside);
    return aside.isEmpty() ? CipherFileNotice{} : keptAsideNotice(path, aside);
}

} // namespace

InstallationSettings InstallationSettings::resolve(const Overrides &commandLine, const QString &configDir) {
    // The user's installation file first, then the system's (where QSettings' system scope keeps it).
    // Only a regular file is read: the user's is moved aside when it is something else, the system's
    // is left to its administrator.
    const QString userPath = configDir + QStringLiteral("/installation.ini");
    QString userProblem;
    // A failure here is only reported; resolution goes on with the remaining sources.
    if (!moveAsideUnlessRegular(userPath, &userProblem))
        qCWarning(engine::lcEngine, "error : not read: %s", qUtf8Printable(userProblem));
    const QString systemPath =
        QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/TessarinX/installation.ini");
    const ConfigEntry systemEntry = ConfigEntry::at(systemPath);
    if (systemEntry.kind == ConfigEntry::Other)
        qCWarning(engine::lcEngine, "error : %s is %s, not read", qUtf8Printable(systemPath),
                  qUtf8Printable(systemEntry.what));
    // Checked afresh when the files are opened, as the user's entry may just have been moved aside
    // or may still be in the way.
    const auto readable = [](const QString &path) {
        return ConfigEntry::at(path).kind == ConfigEntry::Regular;
    };
    QSettings userFile(readable(userPath) ? userPath : QString(), QSettings::IniFormat);
    QSettings systemFile(readable(systemPath) ? systemPath : QString(), QSettings::IniFormat);
    auto fromFiles = [&](const char *key) {
        const QString user = userFile.value(QLatin1String(key)).toString();
        return user.isEmpty() ? systemFile.value(QLatin1String(key)).toString() : user;
    };

    InstallationSettings settings;
    settings.serviceRoot = withoutTrailingSlash(
        firstNonEmpty({commandLine.serviceRoot, fromEnvironment("TESSARINX_SERVICE_ROOT"),
                       fromFiles(serviceRootKey), QLatin1String(defaultServiceAddress)}));
    settings.serviceWebHost = withoutTrailingSlash(
        firstNonEmpty({commandLine.serviceWebHost, fromEnvironment("TESSARINX_SERVICE_HOST"),
                       fromFiles(serviceHostKey), QLatin1String(defaultServiceAddress)}));
    settings.idleTimeoutMs = idleTimeoutSeconds() * 1000;
    settings.gridLibraryPath = fromEnvironment("TESSARINX_MGRID_LIBRARY");
    // Key and IV are looked up separately, so one may come from the environment and the other from
    // a file.
    settings.cipherKeyHex = firstNonEmpty({fromEnvironment("TESSARINX_CIPHER_KEY"), fromFiles(cipherKeyKey)});
    settings.cipherIvHex = firstNonEmpty({fromEnvironment("TESSARINX_CIPHER_IV"), fromFiles(cipherIvKey)});
    // Half a pair counts as none: the call passes both fields by reference, and a configured half
    // is overwritten by the pair from cipher.ini or a new one.
    if (settings.cipherKeyHex.isEmpty() || settings.cipherIvHex.isEmpty()) {
        settings.cipherFileNotice =
            readOrCreateCipherPair(configDir, settings.cipherKeyHex, settings.cipherIvHex);
        if (!settings.cipherFileNotice.isEmpty())
            qCWarning(engine::lcEngine, "%s", qUtf8Printable(settings.cipherFileNotice.console));
    }
    return settings;
}

// The options get no default value, so one that is not given reads as empty and falls through to
// the next source.
void InstallationSettings::addCommandLineOptions(QCommandLineParser &parser) {
    parser.addOption({QStringLiteral("service-host"),
                      QStringLiteral("Origin of the service's client endpoints."), QStringLiteral("URL")});
    parser.addOption({QStringLiteral("service-root"), QStringLiteral("Origin of the service's home page."),
                      QStringLiteral("URL")});
}

// The parser must have been given these options and have parsed its arguments. The values fill
// Overrides by position, root before host; both are QStrings, so a swap would still compile.
InstallationSettings::Overrides InstallationSettings::fromCommandLine(const QCommandLineParser &parser) {
    return {parser.value(QStringLiteral("service-root")), parser.value(QStringLiteral("service-host"))};
}

} // namespace engine

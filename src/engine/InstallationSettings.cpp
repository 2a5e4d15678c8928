#include "engine/InstallationSettings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *serviceRootKey = "service_root";
constexpr const char *serviceHostKey = "service_web_host";
constexpr const char *cipherKeyKey = "cipher_key_hex";
constexpr const char *cipherIvKey = "cipher_iv_hex";

QString firstNonEmpty(std::initializer_list<QString> candidates) {
    for (const QString &candidate : candidates) {
        if (!candidate.trimmed().isEmpty())
            return candidate.trimmed();
    }
    return {};
}

QString fromEnvironment(const char *name) { return qEnvironmentVariable(name); }

QString withoutTrailingSlash(QString origin) {
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return QString::fromLatin1(raw.toHex());
}

// A pair generated at first start is kept readable by this user only: it protects the stored queue,
// which holds the users' passwords.
void readOrCreateCipherPair(const QString &configDir, QString &keyHex, QString &ivHex) {
    const QString path = configDir + QStringLiteral("/cipher.ini");
    if (QFile::exists(path)) {
        QSettings stored(path, QSettings::IniFormat);
        keyHex = stored.value(QLatin1String(cipherKeyKey)).toString();
        ivHex = stored.value(QLatin1String(cipherIvKey)).toString();
        if (!keyHex.isEmpty() && !ivHex.isEmpty())
            return;
    }
    keyHex = randomHex(32);
    ivHex = randomHex(16);
    QDir().mkpath(configDir);
    const QByteArray text = QStringLiteral("[General]\n%1=%2\n%3=%4\n")
                                .arg(QLatin1String(cipherKeyKey), keyHex, QLatin1String(cipherIvKey), ivHex)
                                .toUtf8();
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp"));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size() &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        ::unlink(temporary.constData());
}

} // namespace

InstallationSettings InstallationSettings::resolve(const Overrides &commandLine, const QString &configDir) {
    // The user's installation file first, then the system's (QSettings' own fallback order).
    QSettings userFile(configDir + QStringLiteral("/installation.ini"), QSettings::IniFormat);
    QSettings systemFile(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("TessarinX"),
                         QStringLiteral("installation"));
    auto fromFiles = [&](const char *key) {
        const QString user = userFile.value(QLatin1String(key)).toString();
        return user.isEmpty() ? systemFile.value(QLatin1String(key)).toString() : user;
    };

    InstallationSettings settings;
    settings.serviceRoot = withoutTrailingSlash(firstNonEmpty({commandLine.serviceRoot,
                                                               fromEnvironment("TESSARINX_SERVICE_ROOT"),
                                                               fromFiles(serviceRootKey),
                                                               QLatin1String(defaultServiceAddress)}));
    settings.serviceWebHost = withoutTrailingSlash(firstNonEmpty({commandLine.serviceWebHost,
                                                                  fromEnvironment("TESSARINX_SERVICE_HOST"),
                                                                  fromFiles(serviceHostKey),
                                                                  QLatin1String(defaultServiceAddress)}));
    settings.cipherKeyHex = firstNonEmpty({fromEnvironment("TESSARINX_CIPHER_KEY"), fromFiles(cipherKeyKey)});
    settings.cipherIvHex = firstNonEmpty({fromEnvironment("TESSARINX_CIPHER_IV"), fromFiles(cipherIvKey)});
    if (settings.cipherKeyHex.isEmpty() || settings.cipherIvHex.isEmpty())
        readOrCreateCipherPair(configDir, settings.cipherKeyHex, settings.cipherIvHex);
    return settings;
}

void InstallationSettings::addCommandLineOptions(QCommandLineParser &parser) {
    parser.addOption({QStringLiteral("service-host"), QStringLiteral("Origin of the service's client endpoints."),
                      QStringLiteral("URL")});
    parser.addOption(
        {QStringLiteral("service-root"), QStringLiteral("Origin of the service's home page."), QStringLiteral("URL")});
}

InstallationSettings::Overrides InstallationSettings::fromCommandLine(const QCommandLineParser &parser) {
    return {parser.value(QStringLiteral("service-root")), parser.value(QStringLiteral("service-host"))};
}

#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace engine {

// What became of the file of a generated key/IV pair when it could not be used or written: a console
// line, and the same for the user, whom the application tells in an alert. Empty when all went well.
struct CipherFileNotice {
    QString console;
    QString alert;

    bool isEmpty() const { return console.isEmpty(); }
};

// The settings fixed for an installation, and the one place the environment is read. The four of the
// service and the cipher come from the command line, else the environment (TESSARINX_SERVICE_ROOT,
// TESSARINX_SERVICE_HOST, TESSARINX_CIPHER_KEY, TESSARINX_CIPHER_IV), else the installation file
// (`installation.ini` in the user's configuration folder, then the system's). A missing key/IV pair is
// generated once and kept in a file only the user can read. The grid library's own number of
// connections (MGRID_CONNECTIONS) is the library's to read.
struct InstallationSettings {
    QString serviceRoot;
    QString serviceWebHost;
    QString cipherKeyHex;
    QString cipherIvHex;
    // TESSARINX_IDLE_TIMEOUT: seconds a transfer may receive nothing, 1 to 86400; 60 when unset or
    // out of bounds (said on the console).
    static constexpr int defaultIdleTimeoutSeconds = 60;
    static constexpr int maxIdleTimeoutSeconds = 86400;
    int idleTimeoutMs = defaultIdleTimeoutSeconds * 1000;
    // TESSARINX_MGRID_LIBRARY: the grid library to load before the usual places; empty for none.
    QString gridLibraryPath;
    // Said on the console when the settings were resolved.
    CipherFileNotice cipherFileNotice;

    struct Overrides {
        QString serviceRoot;
        QString serviceWebHost;
    };

    static InstallationSettings resolve(const Overrides &commandLine, const QString &configDir);

    // --service-root URL and --service-host URL, as both programs take them.
    static void addCommandLineOptions(QCommandLineParser &parser);
    static Overrides fromCommandLine(const QCommandLineParser &parser);

    // Where the service lives when nothing is configured: the local stand-in service.
    static constexpr const char *defaultServiceAddress = "http://127.0.0.1:8940";
};

} // namespace engine

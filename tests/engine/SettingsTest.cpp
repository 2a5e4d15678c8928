#include "engine/InstallationSettings.h"
#include "support/EngineHarness.h"
#include "support/MiniService.h"

#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct StoredSettings {
    const char *name;
    QVariant basePath; // invalid: absent
    QVariant fast;     // invalid: absent
    QString expectedBase;
    bool expectedGrid;
    QVariant expectedStoredFast;
};
void PrintTo(const StoredSettings &testCase, std::ostream *out) { *out << testCase.name; }

class LoadSettingsTest : public ::testing::TestWithParam<StoredSettings> {};

TEST_P(LoadSettingsTest, ReadsAndWritesBackAsStored) {
    MiniService service;
    EngineHarness engine(QString::fromStdString(service.origin()));
    const SettingsStore &store = *engine.settings;
    QSettings raw(store.configDir() + QStringLiteral("/TessarinX.ini"), QSettings::IniFormat);
    raw.clear();
    if (GetParam().basePath.isValid())
        raw.setValue(QLatin1String(SettingsStore::basePathKey), GetParam().basePath);
    if (GetParam().fast.isValid())
        raw.setValue(QLatin1String(SettingsStore::useDownloadFastKey), GetParam().fast);
    raw.sync();
    {
        // The store is re-read from its file, as at a launch.
        SettingsStore launch(store.configDir());
        DownloadManager manager(engine.service.get(), &launch, engine.persistence.get(), nullptr);
        manager.loadDownloadSettings();
        const QString expectedBase = GetParam().expectedBase.isEmpty()
                                         ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                                         : GetParam().expectedBase;
        EXPECT_EQ(manager.defaultBaseDownloadPath(), expectedBase);
        EXPECT_EQ(manager.useGridDownload(), GetParam().expectedGrid);
    }
    SettingsStore after(store.configDir());
    EXPECT_EQ(after.value(QLatin1String(SettingsStore::useDownloadFastKey)).toString(),
              GetParam().expectedStoredFast.toString());
    EXPECT_TRUE(after.contains(QLatin1String(SettingsStore::basePathKey)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettingsTest,
    ::testing::Values(StoredSettings{"absent", QVariant(), QVariant(), QString(), true, QVariant()},
                      StoredSettings{"stored", QStringLiteral("/srv/받은 파일"), false, QStringLiteral("/srv/받은 파일"),
                                     false, QStringLiteral("false")},
                      StoredSettings{"fastNotBoolean", QStringLiteral("/x"), QStringLiteral("maybe"),
                                     QStringLiteral("/x"), true, QStringLiteral("maybe")}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(InstallationSettingsTest, CommandLineBeatsEnvironmentBeatsFile) {
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/installation.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nservice_root=http://file.example\nservice_web_host=http://file-host.example/\n");
    file.close();
    qputenv("TESSARINX_SERVICE_HOST", "http://env-host.example");
    qunsetenv("TESSARINX_SERVICE_ROOT");
    const auto settings = InstallationSettings::resolve({QStringLiteral("http://cli.example"), QString()}, dir.path());
    qunsetenv("TESSARINX_SERVICE_HOST");
    EXPECT_EQ(settings.serviceRoot, QStringLiteral("http://cli.example"));
    EXPECT_EQ(settings.serviceWebHost, QStringLiteral("http://env-host.example"));

    const auto fromFile = InstallationSettings::resolve({}, dir.path());
    EXPECT_EQ(fromFile.serviceRoot, QStringLiteral("http://file.example"));
    EXPECT_EQ(fromFile.serviceWebHost, QStringLiteral("http://file-host.example"));
}

TEST(InstallationSettingsTest, GeneratedCipherPairIsKeptPrivateAndReused) {
    QTemporaryDir dir;
    qunsetenv("TESSARINX_CIPHER_KEY");
    qunsetenv("TESSARINX_CIPHER_IV");
    const auto first = InstallationSettings::resolve({}, dir.path());
    EXPECT_EQ(first.cipherKeyHex.size(), 64);
    EXPECT_EQ(first.cipherIvHex.size(), 32);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + QStringLiteral("/cipher.ini")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto second = InstallationSettings::resolve({}, dir.path());
    EXPECT_EQ(second.cipherKeyHex, first.cipherKeyHex);
    EXPECT_EQ(second.cipherIvHex, first.cipherIvHex);
}

} // namespace

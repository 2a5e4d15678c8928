/*
 * Checks what a launch makes of its stored settings and of the cipher pair that protects the
 * queue. The first tests write a settings file, load it through a DownloadManager and read the
 * file again to see what was written back. The others call InstallationSettings::resolve on a
 * directory prepared with a good, broken or absent cipher file, or on a full or read-only disk,
 * and then look at the pair, the notice and the files left behind. The cipher variables of the
 * environment are unset first, since they are process-wide and could take the place of the file
 * under test.
 */
#include "engine/EngineContext.h"
#include "engine/InstallationSettings.h"
#include "support/EngineHarness.h"
#include "support/MiniService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using engine::decodeDownloadList;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::EngineContext;
using engine::InstallationSettings;
using engine::SettingsStore;
using protocol::AES256Cryption;

namespace {

// One case: what the settings file holds before loading and what must hold afterwards. An empty
// expectedBase stands for the platform's download folder, which differs between machines and so
// cannot be written in the table.
struct StoredSettings {
    const char *name;
    QVariant basePath; // invalid: absent
    QVariant fast;     // invalid: absent
    QString expectedBase;
    bool expectedGrid;
    QVariant expectedStoredFast;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Failures then show the case name instead of raw bytes.
void PrintTo(const StoredSettings &testCase, std::ostream *out) {
    *out << testCase.name;
}

class LoadSettingsTest : public ::testing::TestWithParam<StoredSettings> {};

TEST_P(LoadSettingsTest, ReadsAndWritesBackAsStored) {
    MiniService service;
    EngineHarness engine(QString::fromStdString(service.origin()));
    const SettingsStore &store = *engine.settings;
    QSettings raw(store.configDir() + QStringLiteral("/TessarinX.ini"), QSettings::IniFormat);
    raw.clear();
    // A QVariant made from a null QString is still valid, so "emptyBase" writes the key with an
    // empty value, while "absent" writes no key.
    if (GetParam().basePath.isValid())
        raw.setValue(QLatin1String(SettingsStore::basePathKey), GetParam().basePath);
    if (GetParam().fast.isValid())
        raw.setValue(QLatin1String(SettingsStore::useDownloadFastKey), GetParam().fast);
    // Pushes the values out to the file, which the next store reads on its own.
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
    // Opened once the launch's store and manager are gone, so it sees what loading left in the
    // file.
    SettingsStore after(store.configDir());
    // Compared as text because an ini file keeps no types: the stored false comes back as "false".
    // For an absent key both sides are empty, so loading must not write a default.
    EXPECT_EQ(after.value(QLatin1String(SettingsStore::useDownloadFastKey)).toString(),
              GetParam().expectedStoredFast.toString());
    const QString expectedBase = GetParam().expectedBase.isEmpty()
                                     ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                                     : GetParam().expectedBase;
    // Unlike the fast setting, the base path is written back, so a missing or unusable one is
    // replaced by the download folder in the file too.
    EXPECT_EQ(after.value(QLatin1String(SettingsStore::basePathKey)).toString(), expectedBase);
}

// A value that is not a boolean leaves grid download on and stays in the file as it was. A base
// path has to be absolute to be kept; "~/Downloads" falls under the same rule, since Qt does not
// expand the tilde.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettingsTest,
    ::testing::Values(StoredSettings{"absent", QVariant(), QVariant(), QString(), true, QVariant()},
                      StoredSettings{"stored", QStringLiteral("/srv/받은 파일"), false,
                                     QStringLiteral("/srv/받은 파일"), false, QStringLiteral("false")},
                      StoredSettings{"fastNotBoolean", QStringLiteral("/x"), QStringLiteral("maybe"),
                                     QStringLiteral("/x"), true, QStringLiteral("maybe")},
                      // Files would land under the root or the working folder.
                      StoredSettings{"emptyBase", QString(), QVariant(), QString(), true, QVariant()},
                      StoredSettings{"relativeBase", QStringLiteral("받은 파일"), QVariant(), QString(), true,
                                     QVariant()},
                      StoredSettings{"homeShorthandBase", QStringLiteral("~/Downloads"), QVariant(),
                                     QString(), true, QVariant()}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The two settings are resolved separately: the command line gives a root but an empty web host,
// so the root comes from it and the host from the environment.
TEST(InstallationSettingsTest, CommandLineBeatsEnvironmentBeatsFile) {
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/installation.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nservice_root=http://file.example\nservice_web_host=http://file-host.example/\n");
    file.close();
    qputenv("TESSARINX_SERVICE_HOST", "http://env-host.example");
    qunsetenv("TESSARINX_SERVICE_ROOT");
    const auto settings =
        InstallationSettings::resolve({QStringLiteral("http://cli.example"), QString()}, dir.path());
    // Has to happen before the second resolve, or the environment would still hide the file's web
    // host.
    qunsetenv("TESSARINX_SERVICE_HOST");
    EXPECT_EQ(settings.serviceRoot, QStringLiteral("http://cli.example"));
    EXPECT_EQ(settings.serviceWebHost, QStringLiteral("http://env-host.example"));

    const auto fromFile = InstallationSettings::resolve({}, dir.path());
    EXPECT_EQ(fromFile.serviceRoot, QStringLiteral("http://file.example"));
    // The file has this value with a slash at the end; resolving takes it off.
    EXPECT_EQ(fromFile.serviceWebHost, QStringLiteral("http://file-host.example"));
}

TEST(InstallationSettingsTest, GeneratedCipherPairIsKeptPrivateAndReused) {
    QTemporaryDir dir;
    qunsetenv("TESSARINX_CIPHER_KEY");
    qunsetenv("TESSARINX_CIPHER_IV");
    const auto first = InstallationSettings::resolve({}, dir.path());
    // Hex digits, two to a byte: a 32-byte key for AES-256 and a 16-byte IV.
    EXPECT_EQ(first.cipherKeyHex.size(), 64);
    EXPECT_EQ(first.cipherIvHex.size(), 32);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + QStringLiteral("/cipher.ini")).constData(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto second = InstallationSettings::resolve({}, dir.path());
    // Equal pairs show that the second call read the file, as a newly generated pair would differ.
    EXPECT_EQ(second.cipherKeyHex, first.cipherKeyHex);
    EXPECT_EQ(second.cipherIvHex, first.cipherIvHex);
}

QString cipherFile(const QString &dir) {
    return dir + QStringLiteral("/cipher.ini");
}

QStringList cipherFilesAside(const QString &dir) {
    return QDir(dir).entryList({QStringLiteral("cipher.ini.unusable-*")}, QDir::Files | QDir::System);
}

// Gives 0 if the file cannot be examined, so a missing file fails a comparison with 0600. The
// wider mask keeps the setuid, setgid and sticky bits, which must be clear too.
mode_t modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Well formed, so that a case using it with a bad key is turned down for the key alone.
constexpr const char *goodIv = "f0e0d0c0b0a090807060504030201000";

struct BrokenCipherFile {
    const char *name;
    QByteArray text;
    bool readableByAll = true; // false: a file only root can read, which root reads fine
};
void PrintTo(const BrokenCipherFile &testCase, std::ostream *out) {
    *out << testCase.name;
}

class BrokenCipherFileTest : public ::testing::TestWithParam<BrokenCipherFile> {
protected:
    void SetUp() override {
        qunsetenv("TESSARINX_CIPHER_KEY");
        qunsetenv("TESSARINX_CIPHER_IV");
    }
    QTemporaryDir dir;
};

// A cipher file without a usable pair is moved aside, never overwritten, and the user is told.
TEST_P(BrokenCipherFileTest, IsKeptAsideAndReplacedByAUsablePair) {
    // Permission bits do not stop root from reading, so the case could not arise.
    if (!GetParam().readableByAll && ::geteuid() == 0)
        GTEST_SKIP() << "root reads it";
    writeFileBytes(cipherFile(dir.path()), GetParam().text);
    if (!GetParam().readableByAll)
        QFile::setPermissions(cipherFile(dir.path()), QFileDevice::WriteOwner);

    const auto settings = InstallationSettings::resolve({}, dir.path());
    EXPECT_TRUE(AES256Cryption::canMakeCipher(settings.cipherKeyHex, settings.cipherIvHex));
    const QStringList aside = cipherFilesAside(dir.path());
    ASSERT_EQ(aside.size(), 1);
    const QString asidePath = dir.path() + QLatin1Char('/') + aside.first();
    // The file moved aside may still deny reading, as in the "unreadable" case, so access is given
    // back before its bytes are compared.
    QFile::setPermissions(asidePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(readFileBytes(asidePath), GetParam().text);
    EXPECT_TRUE(settings.cipherFileNotice.console.contains(asidePath))
        << settings.cipherFileNotice.console.toStdString();
    EXPECT_TRUE(settings.cipherFileNotice.alert.contains(asidePath))
        << settings.cipherFileNotice.alert.toStdString();
    EXPECT_EQ(modeOf(cipherFile(dir.path())), 0600u);

    // The replacement must be usable as it stands: the next start takes the same pair and has
    // nothing more to tell the user.
    const auto next = InstallationSettings::resolve({}, dir.path());
    EXPECT_EQ(next.cipherKeyHex, settings.cipherKeyHex);
    EXPECT_TRUE(next.cipherFileNotice.isEmpty());
}

// Each case spoils one thing. "keyCutShort", for instance, keeps 40 of the 64 key digits, which is
// 20 bytes instead of 32. "unreadable" holds a good pair and fails by its permissions.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCipherFileTest,
    ::testing::Values(
        BrokenCipherFile{"emptyKey",
                         QByteArray("[General]\ncipher_key_hex=\ncipher_iv_hex=") + goodIv + "\n"},
        BrokenCipherFile{"noIv", QByteArray("[General]\ncipher_key_hex=") + EngineHarness::keyHex + "\n"},
        BrokenCipherFile{"keyCutShort", QByteArray("[General]\ncipher_key_hex=") +
                                            QByteArray(EngineHarness::keyHex).left(40) +
                                            "\ncipher_iv_hex=" + goodIv + "\n"},
        BrokenCipherFile{"ivNotHex", QByteArray("[General]\ncipher_key_hex=") + EngineHarness::keyHex +
                                         "\ncipher_iv_hex=zz0e0d0c0b0a090807060504030201000\n"},
        BrokenCipherFile{"empty", QByteArray()},
        BrokenCipherFile{"unreadable",
                         QByteArray("[General]\ncipher_key_hex=") + EngineHarness::keyHex +
                             "\ncipher_iv_hex=" + goodIv + "\n",
                         false}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The stored queue and the broken cipher file both keep their bytes: with the right pair put back,
// the queue kept aside reads again.
TEST_F(BrokenCipherFileTest, StoredQueueKeepsItsDataWhenTheCipherFileBreaks) {
    // Declared outside the block because they are needed after the first context has ended. This
    // is a plain TEST_F on a parameterized fixture, so GetParam() must not be called here.
    QByteArray cipherFileBytes;
    QByteArray storedQueue;
    QList<DownloadFileInfo> queue;
    InstallationSettings firstPair;
    {
        EngineContext first({}, dir.path());
        DownloadFileInfo item;
        item.fileName = QStringLiteral("영상.mp4");
        item.fileIndex = 7;
        item.userPW = QStringLiteral("secret");
        first.manager.restoreItems({item});
        first.manager.saveDownloadQueueNow();
        queue = first.manager.downloadInfo.items();
        firstPair = first.installation;
        cipherFileBytes = readFileBytes(cipherFile(dir.path()));
        storedQueue = first.persistence.storedText();
    }
    ASSERT_FALSE(storedQueue.isEmpty());
    // The extra "x" makes the key 65 characters long and no longer hex. The replacement also
    // changes cipherFileBytes itself; the good pair lives on in firstPair.
    const QByteArray broken = cipherFileBytes.replace("cipher_key_hex=", "cipher_key_hex=x");
    writeFileBytes(cipherFile(dir.path()), broken);

    EngineContext second({}, dir.path());
    second.launch();
    EXPECT_TRUE(second.manager.downloadInfo.isEmpty());
    const QStringList cipherAside = cipherFilesAside(dir.path());
    ASSERT_EQ(cipherAside.size(), 1);
    EXPECT_EQ(readFileBytes(dir.path() + QLatin1Char('/') + cipherAside.first()), broken);
    const QStringList queueAside = QDir(dir.path()).entryList({QStringLiteral("keep_data.unreadable-*")});
    ASSERT_EQ(queueAside.size(), 1);
    const QByteArray keptQueue = readFileBytes(dir.path() + QLatin1Char('/') + queueAside.first());
    EXPECT_EQ(keptQueue, storedQueue);

    // Decryption uses a process-wide pair, so the first context's pair has to be put back before
    // the kept queue can be decoded.
    AES256Cryption::configure(firstPair.cipherKeyHex, firstPair.cipherIvHex);
    EXPECT_EQ(decodeDownloadList(AES256Cryption::decrypt(keptQueue)), queue);
}

// The expected text is the system's own error message, so the notice has to carry the real cause.
struct DiskTrouble {
    const char *name;
    bool brokenFileFirst; // a broken cipher file is there before the disk turns full or read-only
    bool readOnly;        // otherwise full
    const char *expected; // in the console line
};
void PrintTo(const DiskTrouble &testCase, std::ostream *out) {
    *out << testCase.name;
}

class CipherFileOnTroubledDiskTest : public ::testing::TestWithParam<DiskTrouble> {};

TEST_P(CipherFileOnTroubledDiskTest, IsReportedAndNeverLost) {
    SmallTmpfs disk(64 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    qunsetenv("TESSARINX_CIPHER_KEY");
    qunsetenv("TESSARINX_CIPHER_IV");
    const QByteArray broken = "[General]\ncipher_key_hex=00\n";
    // Written before the disk is filled or made read-only, as it could not be written afterwards.
    if (GetParam().brokenFileFirst)
        writeFileBytes(cipherFile(disk.path()), broken);
    ASSERT_TRUE(GetParam().readOnly ? disk.setReadOnly(true) : disk.fill());

    const auto settings = InstallationSettings::resolve({}, disk.path());
    EXPECT_TRUE(settings.cipherFileNotice.console.contains(QLatin1String(GetParam().expected)))
        << settings.cipherFileNotice.console.toStdString();
    EXPECT_FALSE(settings.cipherFileNotice.alert.isEmpty());
    // A failed write must not leave its temporary file behind.
    EXPECT_FALSE(QFile::exists(cipherFile(disk.path()) + QStringLiteral(".tmp")));
    if (GetParam().brokenFileFirst) {
        // In place, or moved aside and named in the notice.
        QStringList holders = cipherFilesAside(disk.path());
        // The listing gives bare names; full paths are needed to read the file and to find it in
        // the notice.
        for (QString &name : holders)
            name.prepend(disk.path() + QLatin1Char('/'));
        // Nothing was moved aside, so the broken file must still be in its place with its bytes
        // unchanged.
        if (holders.isEmpty())
            holders.append(cipherFile(disk.path()));
        ASSERT_EQ(holders.size(), 1);
        EXPECT_EQ(readFileBytes(holders.first()), broken);
        EXPECT_TRUE(holders.first() == cipherFile(disk.path()) ||
                    settings.cipherFileNotice.console.contains(holders.first()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CipherFileOnTroubledDiskTest,
    ::testing::Values(DiskTrouble{"brokenOnReadOnlyDisk", true, true, "Read-only file system"},
                      DiskTrouble{"brokenOnFullDisk", true, false, "No space left on device"},
                      DiskTrouble{"newPairOnFullDisk", false, false, "No space left on device"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace

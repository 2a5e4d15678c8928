/*
 * Drives the settings dialog over a real engine manager and follows each change from the widget to
 * the manager and on to the settings file. Sheets come from openSheet(), which hooks in the
 * fixture's folder chooser and a counter for cache clearing. A test acts on the sheet, then
 * compares what it shows with what the manager holds and what stored() reads. Opening a second
 * sheet over the same manager shows that the state outlives the dialog.
 */
#include "ui/SettingViewController.h"
#include "engine/SettingsStore.h"
#include "support/EngineHarness.h"
#include "ui/Fonts.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <gtest/gtest.h>

#include <memory>

using engine::SettingsStore;
using ui::applyKoreanFont;
using ui::FolderChooser;
using ui::SettingViewController;

namespace {

// Stands in for the folder panel: it returns `answer` at once, so no modal window holds up the
// test, and keeps the arguments of the latest call for checking.
class AnsweringChooser : public FolderChooser {
public:
    std::optional<QString> chooseFolder(QWidget *, const QString &panelTitle, const QString &start) override {
        ++asked;
        title = panelTitle;
        startDirectory = start;
        return answer;
    }
    // Empty until a test sets it; an empty optional plays the user cancelling the panel.
    std::optional<QString> answer;
    int asked = 0;
    QString title;
    QString startDirectory;
};

// A real engine with its settings file; the folder panel is answered by the test.
class SettingsSheet : public ::testing::Test {
protected:
    // The sheet keeps a pointer to the fixture's chooser and a callback into the fixture, so it
    // must be gone before the fixture is. Tests hold it in a local variable, which sees to that.
    std::unique_ptr<SettingViewController> openSheet() {
        auto sheet = std::make_unique<SettingViewController>(*engine.manager, [this] { ++cacheClears; });
        sheet->setFolderChooser(&chooser);
        return sheet;
    }
    // The value in the settings file, read afresh.
    QVariant stored(const char *key) const {
        return QSettings(engine.settings->configDir() + QStringLiteral("/TessarinX.ini"),
                         QSettings::IniFormat)
            .value(QLatin1String(key));
    }

    EngineHarness engine{QStringLiteral("http://127.0.0.1:9")};
    AnsweringChooser chooser;
    // Raised by the callback that openSheet() passes in, so it adds up over all sheets a test
    // opens that way.
    int cacheClears = 0;
};

TEST_F(SettingsSheet, ChosenFolderBecomesTheBaseAndIsStored) {
    const QString before = engine.manager->defaultBaseDownloadPath();
    // The name has a space and Korean letters, so the path also has to survive being written to
    // the INI file and read back.
    const QString chosen = engine.dir.path() + QStringLiteral("/새 폴더");
    chooser.answer = chosen;
    auto sheet = openSheet();
    EXPECT_EQ(sheet->savePath()->text(), before);
    EXPECT_TRUE(sheet->savePath()->isReadOnly());

    sheet->onOpenSelectFolder();
    EXPECT_EQ(chooser.title, QStringLiteral("다운로드를 할 디렉터리를 선택 해주세요."));
    EXPECT_EQ(chooser.startDirectory, before);
    EXPECT_EQ(sheet->savePath()->text(), chosen);
    EXPECT_EQ(engine.manager->defaultBaseDownloadPath(), chosen);
    EXPECT_EQ(stored(SettingsStore::basePathKey).toString(), chosen);

    // The next opening shows it and starts the panel there.
    auto reopened = openSheet();
    EXPECT_EQ(reopened->savePath()->text(), chosen);
    reopened->onOpenSelectFolder();
    // The second call has overwritten startDirectory, so this shows the panel starting at the
    // chosen folder and no longer at the default.
    EXPECT_EQ(chooser.startDirectory, chosen);
}

TEST_F(SettingsSheet, CancelledPanelChangesNothing) {
    const QString before = engine.manager->defaultBaseDownloadPath();
    auto sheet = openSheet();
    sheet->onOpenSelectFolder();
    // Proves that the panel was really asked; without it the test would also pass if the method
    // did nothing.
    EXPECT_EQ(chooser.asked, 1);
    EXPECT_EQ(sheet->savePath()->text(), before);
    EXPECT_EQ(engine.manager->defaultBaseDownloadPath(), before);
    EXPECT_EQ(stored(SettingsStore::basePathKey).toString(), before);
}

TEST_F(SettingsSheet, CheckBoxSwitchesFastDownloadAndStoresIt) {
    // The clicks below only toggle, so the expected values hold only if the switch starts out on.
    ASSERT_TRUE(engine.manager->useGridDownload());
    auto sheet = openSheet();
    EXPECT_TRUE(sheet->useGrid()->isChecked());

    // click() emits the signals of a user's click, so the sheet's own handler carries the change
    // to the manager.
    sheet->useGrid()->click();
    EXPECT_FALSE(engine.manager->useGridDownload());
    EXPECT_EQ(stored(SettingsStore::useDownloadFastKey).toString(), QStringLiteral("false"));
    // Closing does not undo, and the next opening shows the switch as the manager holds it.
    sheet->onConfirmPressed();
    EXPECT_FALSE(openSheet()->useGrid()->isChecked());

    auto again = openSheet();
    again->useGrid()->click();
    EXPECT_TRUE(engine.manager->useGridDownload());
    EXPECT_EQ(stored(SettingsStore::useDownloadFastKey).toString(), QStringLiteral("true"));
}

TEST_F(SettingsSheet, PathFieldIsNamedByItsLabel) {
    auto sheet = openSheet();
    sheet->show();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(sheet->savePath())->text(QAccessible::Name),
              QStringLiteral("다운로드 폴더"));
}

TEST_F(SettingsSheet, ClearingTheCacheCallsTheWebSideAndSaysSo) {
    auto sheet = openSheet();
    sheet->show();
    // The label starts empty, so the text checked below must come from the action.
    EXPECT_TRUE(sheet->cacheDoneLabel()->text().isEmpty());
    // Capturing starts right before the call and ends right after it, so the exact comparison sees
    // the output of this step alone.
    testing::internal::CaptureStdout();
    sheet->onRemoveCache();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "remove cache.\n");
    EXPECT_EQ(cacheClears, 1);
    EXPECT_EQ(sheet->cacheDoneLabel()->text(), QString::fromUtf8(SettingViewController::cacheRemovedText));
    // A child widget counts as visible only while its window is shown, hence the show() above.
    EXPECT_TRUE(sheet->cacheDoneLabel()->isVisible());
    // A screen reader hears it: the result is the label's name, which changed.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(sheet->cacheDoneLabel())->text(QAccessible::Name),
              QString::fromUtf8(SettingViewController::cacheRemovedText));

    // Without a web side the line is still written and nothing breaks.
    SettingViewController bare(*engine.manager, {});
    testing::internal::CaptureStdout();
    bare.onRemoveCache();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "remove cache.\n");
}

TEST_F(SettingsSheet, ShowsVersionAndBuildUncut) {
    // Set before the sheet is built, because the label's size hint depends on the font in use.
    applyKoreanFont(*qApp);
    auto sheet = openSheet();
    sheet->show();
    // A picture is written only when the variable names a folder; an ordinary run leaves no file.
    if (const QByteArray dir = qgetenv("TESSARINX_SCREENSHOT_DIR"); !dir.isEmpty())
        sheet->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/settings-sheet.png"));
    QLabel *label = sheet->buildNumberLabel();
    // A label narrower than its size hint would cut its text.
    EXPECT_GE(label->width(), label->sizeHint().width());
    const QString text = label->text();
    // The part in parentheses differs from build to build, so only the start and the end are
    // compared here.
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("빌드: ") + QStringLiteral(TESSARINX_VERSION) + QStringLiteral(" (")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1Char(')')));
    EXPECT_EQ(SettingViewController::buildText(QStringLiteral("1.2.0"), QString()),
              QStringLiteral("빌드: 1.2.0 ()"));
}

TEST_F(SettingsSheet, EscapeAndKeypadEnterCloseOtherKeysDoNot) {
    const struct {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } cases[] = {
        {"escape", Qt::Key_Escape, Qt::NoModifier, true},
        {"keypadEnter", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"return", Qt::Key_Return, Qt::NoModifier, false},
        {"letter", Qt::Key_A, Qt::NoModifier, false},
    };
    // Each case needs a new sheet, since one that a key has closed can tell nothing about the next
    // key.
    for (const auto &c : cases) {
        auto sheet = openSheet();
        sheet->show();
        // Keys reach the focused control first and rise to the sheet when it does not take them.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers,
                        c.key == Qt::Key_A ? QStringLiteral("a") : QString());
        // sendEvent() returns after the event has been handled, so visibility can be checked at
        // once.
        QApplication::sendEvent(sheet->savePath(), &press);
        EXPECT_EQ(sheet->isVisible(), !c.closes) << c.name;
        if (c.closes) {
            // Escape ends with Accepted too, unlike a plain QDialog, which rejects on Escape.
            EXPECT_EQ(sheet->result(), QDialog::Accepted) << c.name;
        }
        // Guards against a key reaching the check box and switching fast download off.
        EXPECT_TRUE(engine.manager->useGridDownload()) << c.name;
    }
}

} // namespace

/*
 * Builds the settings sheet in its constructor and passes each change on to the download manager
 * from the slot of the control that made it. The widgets are filled from the manager once, so a
 * change made elsewhere does not show in a sheet that is already open. Folder picking goes through
 * a replaceable chooser, and clearing the cache runs the callback given at construction. The
 * manager is held by reference and has to outlive the sheet.
 */
#include "ui/SettingViewController.h"

#include "BuildNumber.h"
#include "engine/DownloadManager.h"
#include "ui/UiLog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

using engine::DownloadManager;

namespace {

class SystemFolderChooser final : public FolderChooser {
public:
    std::optional<QString> chooseFolder(QWidget *parent, const QString &title,
                                        const QString &startDirectory) override {
        const QString folder =
            QFileDialog::getExistingDirectory(parent, title, startDirectory, QFileDialog::ShowDirsOnly);
        // QFileDialog reports a cancelled panel as an empty string; it becomes nullopt here, so
        // callers never take an empty path for a choice.
        if (folder.isEmpty())
            return std::nullopt;
        return folder;
    }
};

// Buttons of the sheet never become default, so that Return does not press one.
QPushButton *sheetButton(const QString &text, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    // A push button inside a QDialog starts with autoDefault on, and the dialog would then let
    // Return press it; both flags have to be off.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

} // namespace

FolderChooser &FolderChooser::system() {
    // Built on the first call and kept until the program ends, so the pointer a sheet stores to it
    // never dangles.
    static SystemFolderChooser chooser;
    return chooser;
}

// Nothing stands in for an empty part: version "1.2" with build "34" gives "빌드: 1.2 (34)", and
// with an empty build "빌드: 1.2 ()".
QString SettingViewController::buildText(const QString &version, const QString &build) {
    return QStringLiteral("빌드: ") + version + QStringLiteral(" (") + build + QStringLiteral(")");
}

SettingViewController::SettingViewController(DownloadManager &manager, std::function<void()> removeWebCache,
                                             QWidget *parent)
    : QDialog(parent), m_manager(manager), m_removeWebCache(std::move(removeWebCache)),
      m_folderChooser(&FolderChooser::system()) {
    setWindowTitle(QStringLiteral("설정"));
    setWindowModality(Qt::WindowModal);

    m_savePath = new QLineEdit(this);
    // The path changes only through the folder button, so no half-typed path can reach the
    // manager.
    m_savePath->setReadOnly(true);
    m_savePath->setMinimumWidth(fontMetrics().averageCharWidth() * 48);
    m_savePath->setText(m_manager.defaultBaseDownloadPath());
    // setText leaves the cursor at the end, which would scroll a long path to its tail; position 0
    // shows its start, and the tooltip holds the whole path.
    m_savePath->setCursorPosition(0);
    m_savePath->setToolTip(m_manager.defaultBaseDownloadPath());
    QPushButton *folderButton = sheetButton(QStringLiteral("폴더 선택"), this);
    connect(folderButton, &QPushButton::clicked, this, &SettingViewController::onOpenSelectFolder);

    m_useGrid = new QCheckBox(QStringLiteral("빠른 다운로드 사용"), this);
    m_useGrid->setChecked(m_manager.useGridDownload());
    // clicked comes from the user's action only, not from setChecked, so filling the box in the
    // line before does not write the value back to the manager.
    connect(m_useGrid, &QCheckBox::clicked, this, &SettingViewController::onUseGridButtonPressed);

    m_cacheButton = sheetButton(QStringLiteral("캐시 삭제"), this);
    connect(m_cacheButton, &QPushButton::clicked, this, &SettingViewController::onRemoveCache);
    // Stays without text until onRemoveCache fills it; until then the accessible name tells what
    // the empty label is for.
    m_cacheDoneLabel = new QLabel(this);
    m_cacheDoneLabel->setAccessibleName(QStringLiteral("캐시 삭제 결과"));
    auto *cacheRow = new QHBoxLayout;
    cacheRow->addWidget(m_cacheButton);
    cacheRow->addWidget(m_cacheDoneLabel);
    cacheRow->addStretch(1);

    m_buildNumberLabel = new QLabel(this);
    m_buildNumberLabel->setText(
        buildText(QStringLiteral(TESSARINX_VERSION), QString::fromUtf8(TESSARINX_BUILD_NUMBER)));
    m_buildNumberLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QPushButton *confirmButton = sheetButton(QStringLiteral("확인"), this);
    connect(confirmButton, &QPushButton::clicked, this, &SettingViewController::onConfirmPressed);

    auto *grid = new QGridLayout;
    // The label names the field, for a screen reader too.
    auto *pathLabel = new QLabel(QStringLiteral("다운로드 폴더"), this);
    pathLabel->setBuddy(m_savePath);
    m_savePath->setAccessibleName(pathLabel->text());
    grid->addWidget(pathLabel, 0, 0);
    grid->addWidget(m_savePath, 0, 1);
    grid->addWidget(folderButton, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("다운로드 방식"), this), 1, 0);
    grid->addWidget(m_useGrid, 1, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("웹 캐시"), this), 2, 0);
    grid->addLayout(cacheRow, 2, 1, 1, 2);

    auto *footer = new QHBoxLayout;
    footer->addWidget(m_buildNumberLabel);
    footer->addStretch(1);
    footer->addWidget(confirmButton);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(8);
    layout->addLayout(footer);
    // Holds the sheet at its size hint: the user cannot resize it, and it grows by itself when the
    // cache label gets its text.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void SettingViewController::setFolderChooser(FolderChooser *chooser) {
    // The chooser is not owned; one passed in has to live as long as the sheet may ask it.
    m_folderChooser = chooser ? chooser : &FolderChooser::system();
}

void SettingViewController::onOpenSelectFolder() {
    const auto folder = m_folderChooser->chooseFolder(this, QString::fromUtf8(folderPanelTitle),
                                                      m_manager.defaultBaseDownloadPath());
    // A cancelled panel leaves both the field and the manager's folder as they were.
    if (!folder)
        return;
    m_savePath->setText(*folder);
    m_savePath->setCursorPosition(0);
    m_savePath->setToolTip(*folder);
    m_manager.setDefaultBaseDownloadPath(*folder);
}

void SettingViewController::onUseGridButtonPressed() {
    // clicked is emitted after the box has changed its state, so isChecked() is already the new
    // choice.
    m_manager.setUseGridDownload(m_useGrid->isChecked());
}

void SettingViewController::onRemoveCache() {
    qCInfo(ui::lcUi, "remove cache.");
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (m_removeWebCache)
        m_removeWebCache();
    m_cacheDoneLabel->setText(QString::fromUtf8(cacheRemovedText));
    // A screen reader reads out a changed name, and the description of the button that has the focus.
    m_cacheDoneLabel->setAccessibleName(m_cacheDoneLabel->text());
    m_cacheButton->setAccessibleDescription(m_cacheDoneLabel->text());
}

void SettingViewController::onConfirmPressed() {
    accept();
}

void SettingViewController::keyPressEvent(QKeyEvent *event) {
    // Escape and the keypad's Enter close the sheet; every other key, Return included, goes on.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Enter) {
        // QDialog itself would answer Escape with reject(); taking the key here makes it end in
        // accept(), the same result as the button gives.
        onConfirmPressed();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace ui

#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QLineEdit;

namespace engine {
class DownloadManager;
}

namespace ui {

// Asks the user for a folder; nothing when the user cancels. Tests answer in its place.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    virtual std::optional<QString> chooseFolder(QWidget *parent, const QString &title,
                                                const QString &startDirectory) = 0;

    // The desktop's folder panel (QFileDialog).
    static FolderChooser &system();
};

// The settings sheet: the download folder, fast download, clearing the web caches, version and build.
// Every change applies at once to the manager, which stores it; there is nothing to apply or cancel.
// Open it window-modal over the main window (open()); Escape and keypad Enter close it like 확인.
class SettingViewController : public QDialog {
    Q_OBJECT
public:
    static constexpr const char *folderPanelTitle = "다운로드를 할 디렉터리를 선택 해주세요.";
    // Shown beside the cache button once the caches are cleared.
    static constexpr const char *cacheRemovedText = "캐시를 삭제했습니다.";

    // `removeWebCache` clears the web view's disk and memory caches; it may be empty.
    SettingViewController(engine::DownloadManager &manager, std::function<void()> removeWebCache,
                          QWidget *parent = nullptr);

    // nullptr restores the desktop's panel.
    void setFolderChooser(FolderChooser *chooser);

    // "빌드: " + version + " (" + build + ")".
    static QString buildText(const QString &version, const QString &build);

    QLineEdit *savePath() const { return m_savePath; }
    QLabel *buildNumberLabel() const { return m_buildNumberLabel; }
    QCheckBox *useGrid() const { return m_useGrid; }
    QLabel *cacheDoneLabel() const { return m_cacheDoneLabel; }

public Q_SLOTS:
    void onOpenSelectFolder();
    void onUseGridButtonPressed();
    void onRemoveCache();
    void onConfirmPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    engine::DownloadManager &m_manager;
    std::function<void()> m_removeWebCache;
    FolderChooser *m_folderChooser;
    QLineEdit *m_savePath = nullptr;
    QLabel *m_buildNumberLabel = nullptr;
    QCheckBox *m_useGrid = nullptr;
    QLabel *m_cacheDoneLabel = nullptr;
    QPushButton *m_cacheButton = nullptr;
};

} // namespace ui

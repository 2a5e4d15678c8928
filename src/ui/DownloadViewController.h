#pragma once

#include "ui/TransferRateWindow.h"

#include <QElapsedTimer>
#include <QList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QTableView;

namespace engine {
class DownloadManager;
class OrderIntake;
struct QueueCounts;
struct QueueEdit;
} // namespace engine

namespace ui {

class DesktopOpener;
class DownloadTableModel;
class PictureButton;
class ProgressBarView;

// The queue screen: the manager's queue as a table that follows the queue's row and field changes cell
// by cell, a total progress bar, the start/stop button, opening a file or its folder, and the queue's
// edit commands. It only reads the queue; the commands are the manager's.
class DownloadViewController : public QWidget {
    Q_OBJECT
public:
    DownloadViewController(engine::DownloadManager &manager, engine::OrderIntake &intake,
                           QWidget *parent = nullptr);
    ~DownloadViewController() override;

    // Where files and folders are opened; nullptr restores the desktop's own.
    void setDesktopOpener(DesktopOpener *opener);

    // Asks the user a yes-or-no question before a command that cannot be undone, with "취소" as the
    // default answer; true goes ahead. Until one is set, such commands do nothing.
    using Confirmation = std::function<bool(const QString &question)>;
    void setConfirmation(Confirmation confirm) { m_confirm = std::move(confirm); }

    // The table's context menu for the current selection, as it is shown.
    std::unique_ptr<QMenu> contextMenu();

    QTableView *downloadTableView() const { return m_downloadTableView; }
    DownloadTableModel *downloadTableModel() const { return m_model; }
    ProgressBarView *totalDownloadProgressBar() const { return m_totalDownloadProgressBar; }
    PictureButton *downloadStartStopButton() const { return m_downloadStartStopButton; }

    void updateTotalProgress();

    // Opens the first selected item's file with its default application, when the file exists.
    void playSelectedFile();
    // Opens the first selected item's folder, its file selected when it is there, or the base download
    // folder when nothing is selected.
    void openSelectedSaveDirectory();

    // The selected rows, lowest first.
    QList<qsizetype> selectedRows() const;

    // The line under the table: the counts by state and, while the queue runs, the time left at the
    // queue's speed over the last few seconds.
    QLabel *queueCountsLabel() const { return m_queueCountsLabel; }
    // Beside it: why the last command did nothing, when it could not.
    QLabel *noticeLabel() const { return m_noticeLabel; }
    // The item states the counts line reads, in one place.
    engine::QueueCounts queueCounts() const;
    void updateQueueCounts();

    // The controls of the screen in the order Tab visits them.
    const QList<QWidget *> &focusOrder() const { return m_focusOrder; }

    // The table's column widths, as the window keeps them between runs.
    QByteArray columnState() const;
    void restoreColumnState(const QByteArray &state);

public Q_SLOTS:
    void onDownloadStartStopButtonPressed();
    void onFilePlayButtonPressed();
    void onOpenFolderButtonPressed();
    void onDownloadTableViewDoubleClick();
    void onSelectDeleteButtonPressed();
    void onCompleteDeleteButtonPressed();
    void onSelectMoveToTopButtonPressed();
    void onSelectMoveToBottomButtonPressed();
    void onSelectMoveToUpButtonPressed();
    void onSelectMoveToDownButtonPressed();
    // The selected items that failed or were stopped wait again, and an idle queue starts.
    void onRetrySelectedPressed();
    // The first selected item is fetched now; the one being fetched stops, to be resumed later.
    void onFetchNowPressed();
    // The selected items are set aside (cancelled): the run skips them; 다시 받기 brings them back.
    void onSetAsidePressed();
    // After the user agrees, the selected items leave the queue together with their files.
    void onDeleteSelectedWithFilesPressed();

Q_SIGNALS:
    // An order arrived: the queue's tab should come to the front. Its files become rows when the
    // service has described them.
    void queueTabRequested();
    // The queue's share received (as the total bar shows it) and the files still to fetch, whenever
    // either or the running flag changes.
    void queueProgressChanged(bool running, double ratio, qsizetype filesLeft);
    // Nothing on the desktop opened this file or folder.
    void desktopOpenFailed(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildInterface();
    void subscribeToManager();
    void applyEdit(const engine::QueueEdit &edit);
    void showRunning(bool running);
    void showContextMenu(const QPoint &position);
    void selectRow(int row);
    void showNotice(const QString &text);
    QPushButton *addCommandButton(const QString &text, void (DownloadViewController::*slot)());

    engine::DownloadManager &m_manager;
    engine::OrderIntake &m_intake;
    DesktopOpener *m_opener;
    DownloadTableModel *m_model = nullptr;
    ProgressBarView *m_totalDownloadProgressBar = nullptr;
    QTableView *m_downloadTableView = nullptr;
    PictureButton *m_downloadStartStopButton = nullptr;
    QLabel *m_queueCountsLabel = nullptr;
    QLabel *m_noticeLabel = nullptr;
    double m_totalRatio = 0;
    TransferRateWindow m_rate;
    QElapsedTimer m_runClock;
    // While the queue runs the time left is worked out again each second, transfer notices or not.
    QTimer m_rateTimer;
    QList<QWidget *> m_focusOrder;
    Confirmation m_confirm;
};

} // namespace ui

/*
 * Builds the queue screen and keeps its button, total bar, counts line and table in step with the
 * download manager. A command reads the selected rows and hands them to the manager; the queue's
 * signals then update the table and totals, and the returned edit says which row to select.
 * Changes of size or progress run through updateTotalProgress(), which ends in
 * updateQueueCounts(), where progress is also reported outward by signal. The widgets have to
 * exist before the subscriptions are made, because the handlers write into them.
 */
#include "ui/DownloadViewController.h"

#include "engine/DownloadManager.h"
#include "engine/DownloadTexts.h"
#include "engine/OrderIntake.h"
#include "ui/ButtonPictures.h"
#include "ui/DesktopOpener.h"
#include "ui/DownloadTableModel.h"
#include "ui/Fonts.h"
#include "ui/ProgressBarView.h"
#include "ui/ProgressCellDelegate.h"
#include "ui/UiLog.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace ui {

using engine::AlertTexts;
using engine::allDownloadTableViewColumns;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadQueue;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::OrderIntake;
using engine::QueueCounts;
using engine::QueueEdit;

namespace {

// The total bar's label, in design points (Fonts.h); the rows' labels are 13.
constexpr int totalLabelPoints = 15;

const QString startToolTip = QStringLiteral("다운로드 시작");
const QString stopToolTip = QStringLiteral("다운로드 중지");
const QString startDescription = QStringLiteral("대기 중인 파일을 차례로 받습니다");
const QString stopDescription = QStringLiteral("받고 있는 파일을 멈춥니다");
const QString runningNotDeleted =
    QStringLiteral("받고 있는 파일은 지울 수 없습니다. 먼저 다운로드를 중지하세요.");

// The commands under the table, in groups; the context menu offers the same.
struct Command {
    // UTF-8 bytes, turned into a QString where the button or menu entry is made.
    const char *text;
    // A pointer to member needs no instance, so the table can be a constant and each screen
    // connects the slots to itself.
    void (DownloadViewController::*slot)();
};
struct CommandGroup {
    // Besides asking for a stretch, this marks the group that moves to the second row on a narrow
    // screen.
    bool stretchBefore;
    std::vector<Command> commands;
};
// The order here sets the order of the buttons, of the Tab key and of the menu entries. A command
// added here shows up in both places.
const CommandGroup commandGroups[] = {
    {false,
     {{"파일 열기", &DownloadViewController::onFilePlayButtonPressed},
      {"폴더 열기", &DownloadViewController::onOpenFolderButtonPressed}}},
    {true,
     {{"맨 위로", &DownloadViewController::onSelectMoveToTopButtonPressed},
      {"위로", &DownloadViewController::onSelectMoveToUpButtonPressed},
      {"아래로", &DownloadViewController::onSelectMoveToDownButtonPressed},
      {"맨 아래로", &DownloadViewController::onSelectMoveToBottomButtonPressed}}},
    {false,
     {{"선택 삭제", &DownloadViewController::onSelectDeleteButtonPressed},
      {"완료 삭제", &DownloadViewController::onCompleteDeleteButtonPressed}}},
};

} // namespace

// The last two calls fill in the first state by hand, so a screen made while a download is running
// shows it at once. They come after buildInterface() because they write to its widgets.
DownloadViewController::DownloadViewController(DownloadManager &manager, OrderIntake &intake, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_intake(intake), m_opener(&DesktopOpener::system()) {
    buildInterface();
    subscribeToManager();
    showRunning(m_manager.isDownloading());
    updateTotalProgress();
}

DownloadViewController::~DownloadViewController() = default;

// Null brings the system opener back, so m_opener can be used without a test. The opener is not
// taken over: the caller has to keep it alive while it is set here.
void DownloadViewController::setDesktopOpener(DesktopOpener *opener) {
    m_opener = opener ? opener : &DesktopOpener::system();
}

QPushButton *DownloadViewController::addCommandButton(const QString &text,
                                                      void (DownloadViewController::*slot)()) {
    auto *button = new QPushButton(text, this);
    button->setAutoDefault(false);
    // A click leaves the keyboard focus where it was, so after a command the arrow keys still work
    // in the table; Tab can still reach the button.
    button->setFocusPolicy(Qt::TabFocus);
    connect(button, &QPushButton::clicked, this, slot);
    return button;
}

void DownloadViewController::buildInterface() {
    m_downloadStartStopButton = new PictureButton(this);
    m_downloadStartStopButton->setFixedSize(m_downloadStartStopButton->sizeHint());
    connect(m_downloadStartStopButton, &PictureButton::clicked, this,
            &DownloadViewController::onDownloadStartStopButtonPressed);

    m_totalDownloadProgressBar = new ProgressBarView(this);
    m_totalDownloadProgressBar->setAccessibleName(QStringLiteral("전체 진행률"));
    m_totalDownloadProgressBar->setLabelFont(designFont(totalLabelPoints));
    m_totalDownloadProgressBar->setLabelText(QStringLiteral("0%"));
    m_totalDownloadProgressBar->setProgressValue(0);
    m_totalDownloadProgressBar->setBorder(0.5, palette().color(QPalette::Dark));
    m_totalDownloadProgressBar->setProgressColor(NamedColors::ProgressColor);
    m_totalDownloadProgressBar->setProgressBackgroundColor(NamedColors::ProgressBacgroundColor);
    // Relies on the fixed size given to the button above: a button 40 high makes the bar 32 high.
    m_totalDownloadProgressBar->setFixedHeight(m_downloadStartStopButton->height() - 8);

    m_model = new DownloadTableModel(m_manager, this);
    m_downloadTableView = new QTableView(this);
    QTableView *table = m_downloadTableView;
    table->setModel(m_model);
    table->setAccessibleName(QStringLiteral("다운로드 목록"));
    table->setAccessibleDescription(QStringLiteral("파일명, 크기, 진행률, 속도, 상태"));
    // Tab moves on to the next control; the arrow keys move within the table.
    table->setTabKeyNavigation(false);
    // The view does not take ownership of a delegate; the table as its parent is what deletes it.
    table->setItemDelegateForColumn(static_cast<int>(DownloadTableViewColumns::ProgressBar),
                                    new ProgressCellDelegate(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    table->setIconSize(QSize(16, 16));
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->verticalHeader()->hide();
    const QFontMetrics metrics(table->font());
    // Follows the font but stays at 26 or more, which leaves room for the 16-pixel icons: a font
    // 14 high gives 26, one 20 high gives 30.
    table->verticalHeader()->setDefaultSectionSize(std::max(26, metrics.height() + 10));
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    // Column widths fit the longest usual texts, so that sizes, speeds and states are never cut.
    QHeaderView *header = table->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The name column takes the width the other four leave, so widening one of them narrows the
    // names.
    header->setSectionResizeMode(static_cast<int>(DownloadTableViewColumns::FileName), QHeaderView::Stretch);
    const int padding = 24;
    // Measures in the table's own font, so the widths grow with it; the padding leaves room for
    // cell margins.
    const auto widthOf = [&](const QString &text) { return metrics.horizontalAdvance(text) + padding; };
    table->setColumnWidth(static_cast<int>(DownloadTableViewColumns::Size),
                          widthOf(QStringLiteral("  1023.9MB / 1023.9MB")));
    table->setColumnWidth(static_cast<int>(DownloadTableViewColumns::ProgressBar), 150);
    table->setColumnWidth(static_cast<int>(DownloadTableViewColumns::Speed),
                          widthOf(QStringLiteral("  1023.9KB/s")));
    // The heading can be wider than the state text, depending on the font, so the larger of the
    // two counts.
    table->setColumnWidth(static_cast<int>(DownloadTableViewColumns::Status),
                          std::max(widthOf(QStringLiteral("  연결중")), widthOf(QStringLiteral("상태"))));
    // The filter sees the table's key presses before the table does, which lets eventFilter()
    // replace some of the built-in keys.
    table->installEventFilter(this);
    connect(table, &QTableView::doubleClicked, this, &DownloadViewController::onDownloadTableViewDoubleClick);
    connect(table, &QTableView::customContextMenuRequested, this, &DownloadViewController::showContextMenu);

    auto *top = new QHBoxLayout;
    top->addWidget(m_downloadStartStopButton);
    top->addWidget(m_totalDownloadProgressBar, 1);

    m_queueCountsLabel = new QLabel(this);
    m_queueCountsLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    m_queueCountsLabel->setAccessibleDescription(QStringLiteral("다운로드 현황"));
    m_noticeLabel = new QLabel(this);
    m_noticeLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    m_noticeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *lines = new QHBoxLayout;
    lines->addWidget(m_queueCountsLabel, 1);
    lines->addWidget(m_noticeLabel);
    // Runs during a download, started and stopped by showRunning(). Without the tick the speed
    // would stand still whenever the queue reports no change.
    m_rateTimer.setInterval(1000);
    connect(&m_rateTimer, &QTimer::timeout, this, &DownloadViewController::updateQueueCounts);

    // Collected while the widgets are made and turned into the Tab order at the end: start button,
    // table, then the commands from left to right as listed.
    m_focusOrder = {m_downloadStartStopButton, table};
    std::vector<std::vector<QPushButton *>> groups;
    int rowWidth = 0;
    for (const auto &group : commandGroups) {
        groups.emplace_back();
        for (const Command &command : group.commands) {
            QPushButton *button = addCommandButton(QString::fromUtf8(command.text), command.slot);
            groups.back().push_back(button);
            m_focusOrder.append(button);
            // Estimates the width of a single row, 6 for the gap after each button and 12 for each
            // group. Eight buttons 80 wide in three groups come to 8 * 86 + 36 = 724.
            rowWidth += button->sizeHint().width() + 6;
        }
        rowWidth += 12;
    }
    // One row of commands where the screen has room for it; on a narrow screen (a large scale) the
    // window could not shrink to fit it, so the move commands get a row of their own.
    const QScreen *screen = QGuiApplication::primaryScreen();
    // The 80 is a reserve for what surrounds the row. With the 724 from above, 804 is needed: a
    // screen 1024 wide gets one row, one 800 wide gets two. Without a screen to ask, one row is
    // used.
    const bool oneRow = !screen || rowWidth + 80 <= screen->availableGeometry().width();
    auto *bottom = new QHBoxLayout;
    auto *second = new QHBoxLayout;
    for (size_t g = 0; g < groups.size(); ++g) {
        const bool moveGroup = commandGroups[g].stretchBefore;
        QHBoxLayout *row = moveGroup && !oneRow ? second : bottom;
        // In one row, the open commands stand at the left, the stretch pushes the move commands
        // right, and the delete commands follow after a gap of 12. In two rows, the last group
        // gets the stretch instead, so the delete commands stay at the right edge of the first
        // row.
        if (moveGroup || (!oneRow && g + 1 == groups.size()))
            row->addStretch(1);
        else if (row->count() > 0)
            row->addSpacing(12);
        for (QPushButton *button : groups[g])
            row->addWidget(button);
    }

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    // The stretch factor gives the table the spare height; the lines around it keep theirs.
    layout->addWidget(table, 1);
    layout->addLayout(lines);
    layout->addLayout(bottom);
    if (!oneRow)
        layout->addLayout(second);
    // Each call links a widget to the one before it, so the loop starts at 1 and the pairs form
    // one chain.
    for (qsizetype i = 1; i < m_focusOrder.size(); ++i)
        setTabOrder(m_focusOrder[i - 1], m_focusOrder[i]);
}

void DownloadViewController::subscribeToManager() {
    m_manager.isDownloadChangedSubject.subscribe(this, [this](bool running) { showRunning(running); });
    // The added item is not looked at: an addition is enough to ask for the queue tab.
    m_intake.downloadItemAddSubject.subscribe(this, [this](const QString &) { Q_EMIT queueTabRequested(); });
    const DownloadQueue *queue = &m_manager.downloadInfo;
    connect(queue, &DownloadQueue::rowsInserted, this, &DownloadViewController::updateTotalProgress);
    connect(queue, &DownloadQueue::rowsRemoved, this, &DownloadViewController::updateTotalProgress);
    connect(queue, &DownloadQueue::wasReset, this, &DownloadViewController::updateTotalProgress);
    connect(queue, &DownloadQueue::rowsReloaded, this, &DownloadViewController::updateQueueCounts);
    // The model reloads the cells; the screen keeps the total bar and the counts line.
    connect(queue, &DownloadQueue::fieldsChanged, this,
            [this](qsizetype, const QList<DownloadTableViewColumns> &columns) {
                // The total update already ends with the counts, so the second branch runs only
                // without it and nothing is counted twice. Size with Speed updates the total once;
                // Speed alone touches just the counts; a name change needs neither.
                if (columns.contains(DownloadTableViewColumns::Size) ||
                    columns.contains(DownloadTableViewColumns::ProgressBar))
                    updateTotalProgress();
                else if (columns.contains(DownloadTableViewColumns::Status) ||
                         columns.contains(DownloadTableViewColumns::Speed))
                    updateQueueCounts();
            });
}

// Starts each run with an empty rate and a fresh clock. Both have to happen before
// updateQueueCounts(), which takes the first sample from that clock; samples left from an earlier
// run would carry times of another clock start. The button follows the argument, while the counts
// ask the manager itself.
void DownloadViewController::showRunning(bool running) {
    m_rate.clear();
    if (running) {
        m_runClock.start();
        m_rateTimer.start();
    } else {
        m_rateTimer.stop();
    }
    updateQueueCounts();
    if (running) {
        m_downloadStartStopButton->setPictures(ButtonPicture::DownloadStop, ButtonPicture::DownloadStopOver);
        m_downloadStartStopButton->setToolTip(stopToolTip);
        m_downloadStartStopButton->setAccessibleName(stopToolTip);
        m_downloadStartStopButton->setAccessibleDescription(stopDescription);
    } else {
        m_downloadStartStopButton->setPictures(ButtonPicture::DownloadStart,
                                               ButtonPicture::DownloadStartOver);
        m_downloadStartStopButton->setToolTip(startToolTip);
        m_downloadStartStopButton->setAccessibleName(startToolTip);
        m_downloadStartStopButton->setAccessibleDescription(startDescription);
    }
}

void DownloadViewController::updateTotalProgress() {
    const auto [ratio, text] = DownloadTableModel::totalProgress(m_manager.downloadInfo.items());
    // Stored before updateQueueCounts() is called, because that sends the stored ratio on with its
    // signal.
    m_totalRatio = ratio;
    m_totalDownloadProgressBar->setLabelText(text);
    m_totalDownloadProgressBar->setProgressValue(ratio);
    // The label carries spaces for its look on the bar; the description for screen readers goes
    // without them.
    m_totalDownloadProgressBar->setAccessibleDescription(text.trimmed());
    updateQueueCounts();
}

QueueCounts DownloadViewController::queueCounts() const {
    return QueueCounts::of(m_manager.downloadInfo.items());
}

// Called by the timer, by queue changes and by showRunning(), so a run is sampled at uneven
// moments; the clock time given with each sample accounts for that.
void DownloadViewController::updateQueueCounts() {
    QueueCounts counts = queueCounts();
    const bool running = m_manager.isDownloading();
    if (running) {
        qint64 received = 0;
        // The sum covers the whole queue rather than the current file, so it does not drop back to
        // zero when the next file begins. A negative size counts as 0.
        for (const DownloadFileInfo &item : m_manager.downloadInfo.items())
            received += std::max<qint64>(0, item.currentSize);
        m_rate.addSample(m_runClock.elapsed(), received);
        // Between two files nothing transfers, yet the run goes on: the estimate stays.
        counts.transferring = true;
        // Removing an item lowers the sum between two samples; the floor keeps a negative estimate
        // off the label.
        counts.transferSpeed = std::max(0.0, m_rate.kibPerSecond());
    }
    m_queueCountsLabel->setText(counts.text());
    // Failed and cancelled items count as finished, deferred ones do not. Of 10 items with 4
    // complete, 1 cancelled and 2 failed, the signal reports 3 left.
    const qsizetype finished = counts.count(DownloadStatus::ITEM_STATE_COMPLETE) +
                               counts.count(DownloadStatus::ITEM_STATE_CANCEL) +
                               counts.count(DownloadStatus::ITEM_STATE_ERROR);
    Q_EMIT queueProgressChanged(running, m_totalRatio, counts.total - finished);
}

// An empty text clears the line, which is how applyEdit() removes an old notice.
void DownloadViewController::showNotice(const QString &text) {
    m_noticeLabel->setText(text);
    m_noticeLabel->setAccessibleName(text);
}

QByteArray DownloadViewController::columnState() const {
    return m_downloadTableView->horizontalHeader()->saveState();
}

void DownloadViewController::restoreColumnState(const QByteArray &state) {
    QHeaderView *header = m_downloadTableView->horizontalHeader();
    // Taken before the attempt, since a state that restores but has another number of columns has
    // already changed the header by the time the count is checked.
    const QByteArray designed = header->saveState();
    // A state of another column layout would mix up the five columns.
    if (!header->restoreState(state) ||
        header->count() != static_cast<int>(std::size(allDownloadTableViewColumns)))
        header->restoreState(designed);
}

// Gives the rows in ascending order without duplicates, whatever order they were picked in:
// choosing row 5 and then row 2 gives 2, 5. Callers rely on this when they take first() as the
// topmost row.
QList<qsizetype> DownloadViewController::selectedRows() const {
    QList<qsizetype> rows;
    for (const QModelIndex &index : m_downloadTableView->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Opens the topmost selected item alone. A file that is not on disk yet is passed over without a
// message; the failure signal is for an existing file that the desktop did not take.
void DownloadViewController::playSelectedFile() {
    qCInfo(ui::lcUi, "play File");
    const QList<qsizetype> rows = selectedRows();
    if (rows.isEmpty() || rows.first() >= m_manager.downloadInfo.size())
        return;
    const QString &path = m_manager.downloadInfo[rows.first()].localSavePath;
    if (QFileInfo::exists(path) && !m_opener->openFile(path))
        Q_EMIT desktopOpenFailed(path);
}

void DownloadViewController::openSelectedSaveDirectory() {
    const QList<qsizetype> rows = selectedRows();
    // With nothing selected the button still has a use: it opens the default download folder.
    if (rows.isEmpty() || rows.first() >= m_manager.downloadInfo.size()) {
        if (!m_opener->openDirectory(m_manager.defaultBaseDownloadPath()))
            Q_EMIT desktopOpenFailed(m_manager.defaultBaseDownloadPath());
        return;
    }
    // A file that is there is shown selected in its folder.
    const QString &path = m_manager.downloadInfo[rows.first()].localSavePath;
    // The part before the file name: /data/a.zip gives /data. It is also what a failure reports,
    // even when showing the file was tried.
    const QString folder = QFileInfo(path).path();
    if (!(QFileInfo::exists(path) ? m_opener->showFile(path) : m_opener->openDirectory(folder)))
        Q_EMIT desktopOpenFailed(folder);
}

// Decides by the manager's state, not by the picture on the button. The picture changes later,
// when the manager announces the new state.
void DownloadViewController::onDownloadStartStopButtonPressed() {
    if (m_manager.isDownloading())
        m_manager.stopCurrentDownload();
    else
        m_manager.startNextDownload();
}

void DownloadViewController::onFilePlayButtonPressed() {
    playSelectedFile();
}

void DownloadViewController::onOpenFolderButtonPressed() {
    openSelectedSaveDirectory();
}

void DownloadViewController::onDownloadTableViewDoubleClick() {
    playSelectedFile();
}

// The manager has made the change, the queue has told the table; the selection is the view's.
void DownloadViewController::applyEdit(const QueueEdit &edit) {
    // An edit that went through makes an earlier refusal out of date.
    showNotice(QString());
    // The queue has already changed, so the row counts in the new order. Without a row the
    // selection is left to the view.
    if (edit.selectRow)
        selectRow(static_cast<int>(*edit.selectRow));
}

void DownloadViewController::onSelectDeleteButtonPressed() {
    const QList<qsizetype> rows = selectedRows();
    // The queue keeps the item it is fetching; without a word the key would seem broken.
    if (!rows.isEmpty() && rows.first() < m_manager.downloadInfo.size() &&
        m_manager.holdsItem(m_manager.downloadInfo[rows.first()].fileIndex)) {
        // Leaves before the manager is asked, so the refusal covers the whole selection: with rows
        // 0 and 3 chosen and item 0 being fetched, row 3 stays too.
        showNotice(runningNotDeleted);
        return;
    }
    applyEdit(m_manager.deleteSelected(rows));
}

// Works on the whole queue; the selection plays no part.
void DownloadViewController::onCompleteDeleteButtonPressed() {
    applyEdit(m_manager.deleteCompleted());
}

// When the edit names a row, that row alone is selected afterwards, even if several were moved.
// The same holds for the other move commands.
void DownloadViewController::onSelectMoveToTopButtonPressed() {
    applyEdit(m_manager.moveToTop(selectedRows()));
}

void DownloadViewController::onSelectMoveToBottomButtonPressed() {
    applyEdit(m_manager.moveToBottom(selectedRows()));
}

void DownloadViewController::onSelectMoveToUpButtonPressed() {
    applyEdit(m_manager.moveUp(selectedRows()));
}

void DownloadViewController::onSelectMoveToDownButtonPressed() {
    applyEdit(m_manager.moveDown(selectedRows()));
}

void DownloadViewController::onRetrySelectedPressed() {
    applyEdit(m_manager.retryItems(selectedRows()));
}

// Takes the topmost row when several are selected, and names the item by its fileIndex rather than
// by its position. An old notice goes away only if the manager accepts.
void DownloadViewController::onFetchNowPressed() {
    const QList<qsizetype> rows = selectedRows();
    if (rows.isEmpty() || rows.first() >= m_manager.downloadInfo.size())
        return;
    const qint64 fileIndex = m_manager.downloadInfo[rows.first()].fileIndex;
    if (m_manager.fetchNow(fileIndex))
        showNotice(QString());
}

// Rows are turned into file indexes first, because a row number stops fitting its item once the
// queue shifts. Rows past the end are skipped.
void DownloadViewController::onSetAsidePressed() {
    QList<qint64> files;
    for (const qsizetype row : selectedRows()) {
        if (row < m_manager.downloadInfo.size())
            files.append(m_manager.downloadInfo[row].fileIndex);
    }
    m_manager.setAside(files);
}

void DownloadViewController::onDeleteSelectedWithFilesPressed() {
    const QList<qsizetype> rows = selectedRows();
    // Without a confirm callback nothing is deleted, since files on disk are at stake. The
    // question comes last in the test, so an empty selection does not raise it.
    if (rows.isEmpty() || !m_confirm ||
        !m_confirm(QString::fromUtf8(AlertTexts::deleteWithFiles).arg(rows.size())))
        return;
    applyEdit(m_manager.deleteItemsAndFiles(rows));
}

// The order of the tests matters: combinations with Ctrl are handled first, then any other
// modifier sends the key on, and the switch sees plain keys. Returning true keeps the key from the
// table.
bool DownloadViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_downloadTableView && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Ctrl+Tab leaves the table too, as it leaves other controls that keep Tab for themselves.
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
            (key->modifiers() & Qt::ControlModifier)) {
            // Qt reports Shift+Tab as Backtab, so forward needs both the Tab key and no Shift.
            focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        // Keys of the number pad carry a modifier of their own. Left in, it would make Ctrl+Home
        // there fail the comparison and send the pad's Enter on as a modified key.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Home || key->key() == Qt::Key_End) && modifiers == Qt::ControlModifier) {
            // An empty table has no row to go to; the key is still used up.
            if (m_model->rowCount() > 0)
                selectRow(key->key() == Qt::Key_Home ? 0 : m_model->rowCount() - 1);
            return true;
        }
        // Combinations such as Shift with an arrow key have to reach the table, which extends the
        // selection with them.
        if (modifiers)
            return QWidget::eventFilter(watched, event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            playSelectedFile();
            return true;
        case Qt::Key_Home:
        case Qt::Key_End:
            // As the arrow keys do: the selection moves with the focus, so Delete acts on what is seen.
            if (m_model->rowCount() > 0)
                selectRow(key->key() == Qt::Key_Home ? 0 : m_model->rowCount() - 1);
            return true;
        case Qt::Key_Delete:
            // Only what is shown selected: the table is on screen and its selection is whole rows.
            if (m_downloadTableView->isVisible())
                onSelectDeleteButtonPressed();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Sets the current cell and the selection in one step, so the arrow keys go on from here. The Rows
// flag is needed because selectedRows() lists a row only when all its columns are selected; the
// scroll brings a row outside the visible part into view.
void DownloadViewController::selectRow(int row) {
    const QModelIndex index = m_model->index(row, 0);
    m_downloadTableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                      QItemSelectionModel::Rows);
    m_downloadTableView->scrollTo(index);
}

// Built anew for each use, so what is enabled follows the selection and states of that moment. The
// caller owns the menu and has to keep it while it is open.
std::unique_ptr<QMenu> DownloadViewController::contextMenu() {
    auto menu = std::make_unique<QMenu>(this);
    for (const auto &group : commandGroups) {
        if (!menu->isEmpty())
            menu->addSeparator();
        for (const Command &command : group.commands)
            menu->addAction(QString::fromUtf8(command.text), this, command.slot);
    }
    // The commands of the menu alone: the chosen item now, the chosen items aside, and two for failed
    // or unwanted items.
    const QList<qsizetype> rows = selectedRows();
    menu->addSeparator();
    // Null when there is no usable topmost row; the condition below tests it before reading the
    // item.
    const DownloadFileInfo *first = rows.isEmpty() || rows.first() >= m_manager.downloadInfo.size()
                                        ? nullptr
                                        : &m_manager.downloadInfo[rows.first()];
    menu->addAction(QStringLiteral("지금 받기"), this, &DownloadViewController::onFetchNowPressed)
        ->setEnabled(first && first->status != DownloadStatus::ITEM_STATE_COMPLETE &&
                     !m_manager.holdsItem(first->fileIndex));
    // One suitable item is enough: a complete and a waiting item together enable the entry, and
    // onSetAsidePressed() then passes both to the manager.
    menu->addAction(QStringLiteral("따로 두기"), this, &DownloadViewController::onSetAsidePressed)
        ->setEnabled(std::any_of(rows.begin(), rows.end(), [this](qsizetype row) {
            if (row >= m_manager.downloadInfo.size())
                return false;
            const DownloadStatus status = m_manager.downloadInfo[row].status;
            return status != DownloadStatus::ITEM_STATE_COMPLETE &&
                   status != DownloadStatus::ITEM_STATE_CANCEL;
        }));
    // The manager decides which rows can be retried; the menu just asks whether there are any.
    menu->addAction(QStringLiteral("다시 받기"), this, &DownloadViewController::onRetrySelectedPressed)
        ->setEnabled(!m_manager.retryableRows(rows).isEmpty());
    menu->addAction(QStringLiteral("목록과 파일 삭제"), this,
                    &DownloadViewController::onDeleteSelectedWithFilesPressed)
        ->setEnabled(!rows.isEmpty());
    return menu;
}

void DownloadViewController::showContextMenu(const QPoint &position) {
    // The table reports the position in coordinates of its viewport; mapping from the table itself
    // would be off by the height of the header. exec() returns when the menu closes, and the
    // temporary pointer keeps the menu alive until then.
    contextMenu()->exec(m_downloadTableView->viewport()->mapToGlobal(position));
}

} // namespace ui

#include "ui/DownloadViewController.h"

#include "engine/DownloadTexts.h"
#include "engine/OrderIntake.h"
#include "engine/QueuePersistence.h"
#include "protocol/ServiceText.h"
#include "support/EngineHarness.h"
#include "support/MiniService.h"
#include "support/TestSupport.h"
#include "ui/ButtonPictures.h"
#include "ui/DesktopOpener.h"
#include "ui/DownloadTableModel.h"
#include "ui/Fonts.h"
#include "ui/IconTheme.h"
#include "ui/ProgressBarView.h"
#include "ui/ProgressCellDelegate.h"
#include "ui/TransferRateWindow.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>

using engine::allDownloadTableViewColumns;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::OrderIntake;
using engine::QueueEdit;
using engine::QueuePersistence;
using protocol::encodeServiceText;
using ui::ButtonPicture;
using ui::DesktopOpener;
using ui::DownloadTableModel;
using ui::DownloadViewController;
namespace NamedColors = ui::NamedColors;
using ui::applyIconThemeFallback;
using ui::applyKoreanFont;
using ui::drawButtonPicture;
using ui::PictureButton;
using ui::ProgressCellDelegate;

namespace {

using S = DownloadStatus;
using C = DownloadTableViewColumns;
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// Takes the place of the real desktop so that no program is launched. A path is recorded even when
// the answer is false, which lets a test tell "tried and failed" from "not tried".
class RecordingOpener : public DesktopOpener {
public:
    bool openFile(const QString &path) override {
        files.append(path);
        return opens;
    }
    bool openDirectory(const QString &path) override {
        directories.append(path);
        return opens;
    }
    bool showFile(const QString &path) override {
        shown.append(path);
        return opens;
    }
    QStringList files;
    QStringList directories;
    QStringList shown;
    bool opens = true; // false: as on a desktop with nothing to open them
};

// The service's form encoding of a name: CP949 bytes, "+" for a space, every other byte escaped.
std::string formEncoded(const QString &text) {
    // value() demands a successful encoding, so callers may pass only names that CP949 can hold.
    const QByteArray bytes = encodeServiceText(text).value();
    std::string out;
    for (const char c : bytes) {
        // std::isalnum is undefined for negative values, and bytes above 0x7F are negative where
        // char is signed, so the byte is widened as unsigned first. A byte 0xB0 then comes out as
        // "%B0", a space as "+".
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper().toStdString();
    }
    return out;
}

// Only the file number and bbs_ho vary from file to file. The other keys get a filler value so
// that the order has its full set of fields.
QString orderText(const QList<std::pair<QString, QString>> &files) {
    QJsonArray list;
    for (const auto &[fileno, bbsHo] : files) {
        QJsonObject file;
        for (const char *key : {"path", "userid", "hash", "downchk", "mureka_log", "cooperation_idx", "price",
                                "uploader", "chkadmin", "title", "code_cate2", "content_id"})
            file.insert(QLatin1String(key), QStringLiteral("x"));
        file.insert(QStringLiteral("fileno"), fileno);
        file.insert(QStringLiteral("bbs_ho"), bbsHo);
        list.append(file);
    }
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("code"), QStringLiteral("REQ_DOWNLOAD")},
                                  {QStringLiteral("userid"), QStringLiteral("tester")},
                                  {QStringLiteral("userpw"), QStringLiteral("pw")},
                                  {QStringLiteral("fileinfo"), list}})
            .toJson(QJsonDocument::Compact));
}

// Reduces a queue to its file indexes, so that an expected order can be written as a plain list of
// numbers.
std::vector<qint64> fileOrder(const QList<DownloadFileInfo> &items) {
    std::vector<qint64> order;
    for (const DownloadFileInfo &item : items)
        order.push_back(item.fileIndex);
    return order;
}

// A real engine and the screen over it, built after the queue is filled, as at start-up. A model
// tester watches every change the screen reports and stops the test at the first inconsistency.
class QueueScreen : public ::testing::Test {
protected:
    // Reads the service's address, which works because service is declared before engine and is
    // therefore constructed first.
    QueueScreen() : engine(QString::fromStdString(service.origin())) {
        // Download-info requests are answered with a 500 and an empty body, so a run started by a
        // test gets no usable download address. Progress and states are instead set on the items
        // or reported to the manager by the tests themselves.
        service.onDownloadInfo([](const nlohmann::json &) { return MiniService::Answer{500, "", 0}; });
    }

    // Builds the screen on first use and returns the same one afterwards. model(), select() and
    // totalText() come through here too, so any of them can be the call that fixes which items are
    // present at construction.
    DownloadViewController &screen() {
        if (!m_screen) {
            m_screen = std::make_unique<DownloadViewController>(*engine.manager, *engine.intake);
            m_screen->setDesktopOpener(&opener);
            // m_screen must already be set at this point: model() calls screen() again, and with
            // an empty pointer that call would build another screen and recurse.
            m_tester = std::make_unique<QAbstractItemModelTester>(
                model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        }
        return *m_screen;
    }
    DownloadTableModel *model() { return screen().downloadTableModel(); }
    // A live reference to the manager's own list. Rows shift after a delete or a move, so a path
    // needed after such a command has to be copied beforehand.
    const QList<DownloadFileInfo> &list() { return engine.manager->downloadInfo.items(); }
    // Counts failures of the item until it has failed for good.
    void failForGood(qint64 fileIndex) {
        // The counter runs from 0 through maxRetriedFailures + 1, which makes maxRetriedFailures +
        // 2 failure notices, enough to go past the retry limit.
        for (int attempt = 0; attempt <= DownloadManager::maxRetriedFailures + 1; ++attempt)
            engine.manager->onDownloadFailed(fileIndex, QStringLiteral("refused"));
    }

    // Items numbered 1.. of 1 MiB each, one per letter: W waiting, T transferring (a quarter there),
    // C complete.
    void queue(const char *states) {
        for (const char *c = states; *c; ++c) {
            // The index comes from the current list size, so a queue filled in several steps keeps
            // counting. "WTC" on an empty queue gives item 1 with 0 bytes, item 2 with 256 KiB and
            // item 3 with the full 1 MiB.
            DownloadFileInfo item = queuedItem(engine, list().size() + 1, MiB);
            // Any letter other than T or C ends up as waiting with no bytes received.
            item.status = *c == 'T'   ? S::ITEM_STATE_TRANS
                          : *c == 'C' ? S::ITEM_STATE_COMPLETE
                                      : S::ITEM_STATE_WAIT;
            item.currentSize = *c == 'T' ? MiB / 4 : *c == 'C' ? MiB : 0;
            engine.enqueue(item);
        }
    }

    // Replaces the selection with the given whole rows, and an empty list leaves nothing selected.
    // It goes through the selection model's select(), which does not move the current index, so
    // tests that depend on the keyboard position set that separately.
    void select(const QList<int> &rows) {
        QItemSelectionModel *selection = screen().downloadTableView()->selectionModel();
        selection->clearSelection();
        for (const int row : rows)
            selection->select(model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Reads the queue file back through a fresh QueuePersistence with the same cipher, so the
    // result shows what is on disk and not what the manager holds in memory.
    std::vector<qint64> storedOrder() {
        QList<DownloadFileInfo> restored;
        QueuePersistence(engine.settings->queueFilePath(), EngineHarness::cipher())
            .restoreDownloadQueue(restored);
        return fileOrder(restored);
    }

    QString totalText() { return screen().totalDownloadProgressBar()->labelText(); }

    // Puts some bytes at the row's save path, as a transfer that has begun would.
    void placeFile(int row) {
        const QString path = list()[row].localSavePath;
        // The item's save folder need not exist yet, so it is created before the file is written.
        QDir().mkpath(QFileInfo(path).path());
        writeFileBytes(path, "partly there");
    }

    // Member order matters here. Members are constructed from top to bottom, so the service exists
    // before the engine asks for its address, and destroyed from bottom to top, so the engine goes
    // before the service it talks to.
    MiniService service;
    EngineHarness engine;
    // Orders reach the queue through the intake, as in the application.
    OrderIntake intake{*engine.manager, *engine.service};
    RecordingOpener opener;
    // Declared after the engine and the opener, both of which the screen was given by reference or
    // address, so the screen is destroyed before them. The model tester below it goes first of
    // all, while the model it watches still exists.
    std::unique_ptr<DownloadViewController> m_screen;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

// Rows as the table shows them ------------------------------------------------------------------

struct RowCase {
    const char *name;
    qint64 currentSize;
    qint64 size;
    // In KiB per second: 1536 is shown as 1.5MB/s, while 1024 still reads 1024.0KB/s.
    double speed;
    S status;
    const char *sizeText;
    const char *progressText;
    // A fraction from 0 to 1 for drawing the bar, read through ProgressRatioRole, as opposed to
    // the percentage in the text.
    double ratio;
    const char *speedText;
    const char *statusText;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure message in place of the struct's raw bytes. The other case types below have one for the
// same reason.
void PrintTo(const RowCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class QueueRowTexts : public QueueScreen, public ::testing::WithParamInterface<RowCase> {};

TEST_P(QueueRowTexts, EachColumnShowsItsText) {
    const RowCase &c = GetParam();
    DownloadFileInfo item = queuedItem(engine, 7, c.size, QStringLiteral("가을 여행 사진.JPG"));
    item.currentSize = c.currentSize;
    item.speed = c.speed;
    item.status = c.status;
    engine.enqueue(item);
    // A model of its own directly over the manager: the texts are checked without building the
    // screen or a view.
    DownloadTableModel tableModel(*engine.manager);
    const auto text = [&](C column, int role = Qt::DisplayRole) {
        return tableModel.index(0, static_cast<int>(column)).data(role);
    };

    EXPECT_EQ(text(C::FileName).toString(), QStringLiteral("가을 여행 사진.JPG"));
    // The name ends in an upper-case extension, and an icon has to be found for it all the same.
    EXPECT_FALSE(text(C::FileName, Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(text(C::Size).toString(), QString::fromUtf8(c.sizeText));
    EXPECT_EQ(text(C::ProgressBar).toString(), QString::fromUtf8(c.progressText));
    EXPECT_DOUBLE_EQ(text(C::ProgressBar, DownloadTableModel::ProgressRatioRole).toDouble(), c.ratio);
    EXPECT_EQ(text(C::Speed).toString(), QString::fromUtf8(c.speedText));
    EXPECT_EQ(text(C::Status).toString(), QString::fromUtf8(c.statusText));
    // No failure has been recorded for this item, so the tooltip is the bare path, and it is the
    // same in each column. An item with a recorded failure gets a second line.
    for (const C column : allDownloadTableViewColumns)
        EXPECT_EQ(text(column, Qt::ToolTipRole).toString(), item.localSavePath);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueRowTexts,
    ::testing::Values(RowCase{"halfOfOneKiB", 512, 1024, 0, S::ITEM_STATE_TRANS, "  512.0Byte / 1024.0Byte",
                              "  50.0%", 0.5, "  0.0KB/s", "  전송중"},
                      RowCase{"nothingArrivedYet", 0, 10 * MiB, 0.5, S::ITEM_STATE_WAIT, "  0Byte / 10.0MB",
                              "0%", 0.0, "  0.0KB/s", "  대기중"},
                      RowCase{"retryWaitShowsError", 3 * MiB / 2, 10 * MiB, 1536, S::ITEM_STATE_DEFER,
                              "  1.5MB / 10.0MB", "  15.0%", 0.15, "  1.5MB/s", "  에러"},
                      RowCase{"complete", MiB, MiB, 1024, S::ITEM_STATE_COMPLETE, "  1024.0KB / 1024.0KB",
                              "  100.0%", 1.0, "  1024.0KB/s", "  완료"},
                      RowCase{"connecting", 0, 0, 0, S::ITEM_STATE_CONNECT, "  0Byte / 0Byte", "0%", 0.0,
                              "  0.0KB/s", "  연결중"},
                      RowCase{"bytesOfAnUnknownSizeShowNoRatio", 300, 0, 2, S::ITEM_STATE_STOP,
                              "  300.0Byte / 0Byte", "", 0.0, "  2.0KB/s", "  중지"},
                      RowCase{"cancelled", 2 * KiB, 4 * KiB, 0, S::ITEM_STATE_CANCEL, "  2.0KB / 4.0KB",
                              "  50.0%", 0.5, "  0.0KB/s", "  취소"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The total bar ---------------------------------------------------------------------------------

struct TotalCase {
    const char *name;
    std::vector<std::pair<qint64, qint64>> items; // received, size
    const char *text;
    // The bar's own value, a fraction from 0 to 1.
    double value;
};
void PrintTo(const TotalCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class QueueTotal : public QueueScreen, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(QueueTotal, SumsEveryItemWhateverItsState) {
    // The state alternates with the list size at the time of adding: the first item goes in as
    // complete, the second as failed, and so on. In the last case the complete item supplies the 1
    // MiB received and the failed one adds another 1 MiB to the size.
    for (const auto &[received, size] : GetParam().items) {
        DownloadFileInfo item = queuedItem(engine, list().size() + 1, size);
        item.currentSize = received;
        // Finished items count as much as pending ones.
        item.status = list().size() % 2 ? S::ITEM_STATE_ERROR : S::ITEM_STATE_COMPLETE;
        engine.enqueue(item);
    }
    // This call is what builds the screen, so the total checked here is the one computed at
    // construction from a queue that was already full, with no notice involved.
    EXPECT_EQ(totalText(), QString::fromUtf8(GetParam().text));
    EXPECT_DOUBLE_EQ(screen().totalDownloadProgressBar()->progressValue(), GetParam().value);
}

// Received bytes and sizes are summed first and divided once: 1.5 MiB of 4 + 6 MiB gives 1.5 / 10
// = 15.0%. If the sizes add up to 0, as in an empty queue, the text is just 0% without amounts.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueTotal,
    ::testing::Values(
        TotalCase{"emptyQueue", {}, "0%", 0.0}, TotalCase{"allSizesZero", {{0, 0}, {0, 0}}, "0%", 0.0},
        TotalCase{"nothingArrived", {{0, 10 * MiB}}, "0Byte / 10.0MB  ( 0% ) ", 0.0},
        TotalCase{
            "partOfSeveral", {{3 * MiB / 2, 4 * MiB}, {0, 6 * MiB}}, "1.5MB / 10.0MB  ( 15.0% ) ", 0.15},
        TotalCase{"finishedAndFailedCount", {{MiB, MiB}, {0, MiB}}, "1024.0KB / 2.0MB  ( 50.0% ) ", 0.5}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Change notices --------------------------------------------------------------------------------

struct NoticeCase {
    const char *name;
    // Called on the manager once the screen is up, as the transfer code would report an event.
    std::function<void(DownloadManager &)> notice;
    // The expected cells in the order of their signals, since the comparison is between whole
    // sequences.
    std::vector<std::pair<int, int>> cells; // row, column
    // Whether the total bar must have moved to the new byte count. A change of state alone leaves
    // the bytes as they were.
    bool totalRecomputed;
};
void PrintTo(const NoticeCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class QueueNotice : public QueueScreen, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(QueueNotice, RefreshesExactlyTheNamedCellsOfItsRow) {
    for (const qint64 n : {10, 20, 30})
        engine.enqueue(queuedItem(engine, n, MiB));
    // The screen is built with its three rows before the spies attach, so they count only what the
    // notice causes.
    screen();
    QSignalSpy changed(model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model(), &QAbstractItemModel::modelReset);
    QSignalSpy layout(model(), &QAbstractItemModel::layoutChanged);

    GetParam().notice(*engine.manager);

    std::vector<std::pair<int, int>> cells;
    for (const QList<QVariant> &signal : changed) {
        const auto topLeft = signal[0].value<QModelIndex>();
        // dataChanged carries a top-left and a bottom-right index. Requiring them to be equal
        // makes a refresh of the whole row or table fail here.
        EXPECT_EQ(topLeft, signal[1].value<QModelIndex>()) << "one cell per signal";
        cells.emplace_back(topLeft.row(), topLeft.column());
    }
    EXPECT_EQ(cells, GetParam().cells);
    // Either signal would redraw far more than the changed cells, and a model reset also clears
    // the selection the user has made.
    EXPECT_EQ(reset.count() + layout.count(), 0);
    // With progress, 0.5 MiB of 3 × 1 MiB is 16.7%. Without it the total must still show the text
    // from before the notice.
    EXPECT_EQ(totalText(), GetParam().totalRecomputed ? QStringLiteral("512.0KB / 3.0MB  ( 16.7% ) ")
                                                      : QStringLiteral("0Byte / 3.0MB  ( 0% ) "));
}

// File 20 sits in row 1, and a progress tick touches its size, progress and speed cells, columns 1
// to 3, but not the status in column 4. Started and failed notices touch only the status cell.
// File 99 is not in the queue, so its notice must change neither a cell nor the total.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueNotice,
    ::testing::Values(
        NoticeCase{"progressTick",
                   [](DownloadManager &m) { m.onDownloadProgress(20, MiB / 2, 10.0); },
                   {{1, 1}, {1, 2}, {1, 3}},
                   true},
        NoticeCase{"stateOnly", [](DownloadManager &m) { m.onDownloadStarted(30); }, {{2, 4}}, false},
        NoticeCase{"failure",
                   [](DownloadManager &m) { m.onDownloadFailed(10, QStringLiteral("HTTP 500")); },
                   {{0, 4}},
                   false},
        NoticeCase{
            "unknownFile", [](DownloadManager &m) { m.onDownloadProgress(99, MiB / 2, 10.0); }, {}, false}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Progress notices name a file index, not a row, so the row has to be looked up anew after each
// move. Item 3 starts in row 2 and is moved to row 0, and its next tick must refresh row 0.
TEST_F(QueueScreen, ProgressOfAMovedItemArrivesInItsNewRow) {
    queue("WWTW");
    select({2});
    screen().onSelectMoveToTopButtonPressed();
    // Attached after the move, so that signals from the move itself are not counted. One progress
    // tick then accounts for exactly three.
    QSignalSpy changed(model(), &QAbstractItemModel::dataChanged);
    engine.manager->onDownloadProgress(3, MiB / 2, 10.0);
    ASSERT_EQ(changed.count(), 3);
    for (const QList<QVariant> &signal : changed)
        EXPECT_EQ(signal[0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(model()->index(0, 2).data().toString(), QStringLiteral("  50.0%"));
}

// Edit commands ---------------------------------------------------------------------------------

using Command = void (DownloadViewController::*)();

// Two numberings meet in this struct: order holds file indexes, which count from 1, while selected
// and selectedAfter hold table rows, which count from 0.
struct EditCase {
    const char *name;
    const char *states;
    QList<int> selected;
    Command command;
    std::vector<qint64> order;
    QList<qsizetype> selectedAfter;
    bool saves;
    const char *total;
};
void PrintTo(const EditCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class QueueEditCommand : public QueueScreen, public ::testing::WithParamInterface<EditCase> {};

// Runs one command and checks its whole effect: the manager's list, the model's rows, the
// selection, the total and what reaches the store. The stored queue starts out as a marker item
// 99, so the file tells a command that saved from one that did not, even when the order stayed the
// same.
TEST_P(QueueEditCommand, ChangesListRowsSelectionAndStore) {
    const EditCase &c = GetParam();
    queue(c.states);
    select(c.selected);
    // A stored queue that no command would write, so that a save shows.
    DownloadFileInfo marker = queuedItem(engine, 99, 1);
    QueuePersistence(engine.settings->queueFilePath(), EngineHarness::cipher()).saveDownloadQueue({marker});

    (screen().*c.command)();

    EXPECT_EQ(fileOrder(list()), c.order);
    // An assertion, because the loop below indexes the list by the model's row number and would
    // run past its end if the counts differed.
    ASSERT_EQ(model()->rowCount(), list().size());
    for (int row = 0; row < model()->rowCount(); ++row)
        EXPECT_EQ(model()->index(row, 0).data().toString(), list()[row].fileName) << "row " << row;
    EXPECT_EQ(screen().selectedRows(), c.selectedAfter);
    // The save comes at the end of the event-loop turn, as one for everything the turn changed.
    EXPECT_EQ(storedOrder(), std::vector<qint64>{99});
    // Has to be read before the events are processed, since the pending save is carried out there.
    EXPECT_EQ(engine.manager->saveScheduled(), c.saves);
    QCoreApplication::processEvents();
    // Where no save is expected, the marker must still be in the file after the event loop has
    // run.
    EXPECT_EQ(storedOrder(), c.saves ? c.order : std::vector<qint64>{99});
    EXPECT_EQ(totalText(), QString::fromUtf8(c.total));
}

const Command deleteSelected = &DownloadViewController::onSelectDeleteButtonPressed;
const Command deleteCompleted = &DownloadViewController::onCompleteDeleteButtonPressed;
const Command toTop = &DownloadViewController::onSelectMoveToTopButtonPressed;
const Command toBottom = &DownloadViewController::onSelectMoveToBottomButtonPressed;
const Command up = &DownloadViewController::onSelectMoveToUpButtonPressed;
const Command down = &DownloadViewController::onSelectMoveToDownButtonPressed;
// The total for six waiting items of 1 MiB each with nothing received, which many of the cases
// share.
constexpr const char *none6 = "0Byte / 6.0MB  ( 0% ) ";

// Commands act on the lowest selected row only: with rows 2 and 5 selected, delete removes item 3,
// and the row above, row 1, becomes selected. Deleting row 0 leaves no selection, as there is no
// row above. Removing the completed items from CWWCCW leaves 2, 3, 6, and the selected item 6 is
// followed from row 5 to row 2. Both delete commands schedule a save even with nothing to remove,
// except when the item is running. Moves that change nothing save nothing. One running item holds
// 256 KiB, so 0.25 of 6 MiB reads 4.2%.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueEditCommand,
    ::testing::Values(
        EditCase{"deleteUsesTheLowestSelectedRow",
                 "WWWWWW",
                 {2, 5},
                 deleteSelected,
                 {1, 2, 4, 5, 6},
                 {1},
                 true,
                 "0Byte / 5.0MB  ( 0% ) "},
        EditCase{"deletingRowZeroSelectsNothing",
                 "WWWWWW",
                 {0},
                 deleteSelected,
                 {2, 3, 4, 5, 6},
                 {},
                 true,
                 "0Byte / 5.0MB  ( 0% ) "},
        EditCase{"runningItemIsNotDeleted",
                 "WTWWWW",
                 {1},
                 deleteSelected,
                 {1, 2, 3, 4, 5, 6},
                 {1},
                 false,
                 "256.0KB / 6.0MB  ( 4.2% ) "},
        EditCase{"deleteWithoutSelectionOnlySaves",
                 "WWWWWW",
                 {},
                 deleteSelected,
                 {1, 2, 3, 4, 5, 6},
                 {},
                 true,
                 none6},
        EditCase{"deleteCompletedKeepsTheRestInOrder",
                 "CWWCCW",
                 {5},
                 deleteCompleted,
                 {2, 3, 6},
                 {2},
                 true,
                 "0Byte / 3.0MB  ( 0% ) "},
        EditCase{"deleteCompletedWithNoneStillSaves",
                 "WWWWWW",
                 {},
                 deleteCompleted,
                 {1, 2, 3, 4, 5, 6},
                 {},
                 true,
                 none6},
        EditCase{"deletingEverythingStoresAnEmptyQueue", "CCC", {1}, deleteCompleted, {}, {}, true, "0%"},
        EditCase{"moveToTop", "WWWWWW", {3, 4}, toTop, {4, 1, 2, 3, 5, 6}, {0}, true, none6},
        EditCase{"runningItemMovesLikeAnyOther",
                 "WWTWWW",
                 {2},
                 toTop,
                 {3, 1, 2, 4, 5, 6},
                 {0},
                 true,
                 "256.0KB / 6.0MB  ( 4.2% ) "},
        EditCase{
            "moveToTopOfTheFirstDoesNothing", "WWWWWW", {0}, toTop, {1, 2, 3, 4, 5, 6}, {0}, false, none6},
        EditCase{"moveToBottom", "WWWWWW", {1}, toBottom, {1, 3, 4, 5, 6, 2}, {5}, true, none6},
        EditCase{"moveToBottomOfTheLastDoesNothing",
                 "WWWWWW",
                 {5},
                 toBottom,
                 {1, 2, 3, 4, 5, 6},
                 {5},
                 false,
                 none6},
        EditCase{"moveUp", "WWWWWW", {2, 4}, up, {1, 3, 2, 4, 5, 6}, {1}, true, none6},
        EditCase{"moveUpOfTheFirstDoesNothing", "WWWWWW", {0}, up, {1, 2, 3, 4, 5, 6}, {0}, false, none6},
        EditCase{"moveDown", "WWWWWW", {2}, down, {1, 2, 4, 3, 5, 6}, {3}, true, none6},
        EditCase{"moveDownOfTheLastDoesNothing", "WWWWWW", {5}, down, {1, 2, 3, 4, 5, 6}, {5}, false, none6},
        EditCase{
            "moveWithoutSelectionDoesNothing", "WWWWWW", {}, down, {1, 2, 3, 4, 5, 6}, {}, false, none6}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(QueueScreen, DeleteKeyDeletesAndEnterOpensTheSelectedFile) {
    queue("WWW");
    // Row 1 needs a file on disk, because Enter opens nothing for a row whose file is not there.
    placeFile(1);
    QTableView *table = screen().downloadTableView();
    // The table must be visible before the key is sent, as Delete is ignored in a table that is
    // not on screen.
    screen().show();
    select({2});
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(fileOrder(list()), (std::vector<qint64>{1, 2}));
    EXPECT_EQ(screen().selectedRows(), QList<qsizetype>{1});

    // The selection is not set again here: the delete above moved it from row 2 to row 1, and
    // Enter has to act on that row.
    QTest::keyClick(table, Qt::Key_Return);
    // The Enter key of the number pad is a key code of its own and arrives with the keypad
    // modifier, so it is tried separately from Return.
    QTest::keyClick(table, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(opener.files, (QStringList{list()[1].localSavePath, list()[1].localSavePath}));
}

// Delete works on the selection the user sees, and the row selected after it is scrolled into view.
TEST_F(QueueScreen, DeleteKeyLeavesTheNewSelectionInView) {
    queue("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    QTableView *table = screen().downloadTableView();
    // The screen exists but has not been shown yet, so this first Delete must leave all 40 items
    // in place.
    select({30});
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(list().size(), 40) << "a table that is not on screen shows no selection";

    // Low enough that the 40 rows do not fit, so scrolling matters.
    screen().resize(700, 260);
    screen().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen()));
    // The user clicked row 30, then scrolled back to the top.
    table->selectionModel()->setCurrentIndex(model()->index(30, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Scrolling moves only the viewport. Row 30 stays current and selected but is now out of
    // sight, which is the state the delete has to cope with.
    table->scrollToTop();
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_EQ(list().size(), 39);
    // Row 30 held item 31. Once that is gone, item 32 has moved up into the row, and the selection
    // goes to row 29 above it.
    EXPECT_EQ(list()[30].fileIndex, 32);
    EXPECT_EQ(screen().selectedRows(), QList<qsizetype>{29});
    const QRect row = table->visualRect(model()->index(29, 0));
    EXPECT_TRUE(table->viewport()->rect().contains(row)) << "the selected row is out of view";
}

// Home, End and their Ctrl forms move the selection, not just the focus frame, and bring the row into
// view, so Delete then removes the row the user sees.
TEST_F(QueueScreen, HomeAndEndMoveTheSelectionToTheFirstOrLastRow) {
    queue("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    QTableView *table = screen().downloadTableView();
    screen().resize(700, 260);
    screen().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen()));
    // Starts from two selected rows in the middle, 12 and 14, and expects one selected row at the
    // end the key leads to. With 30 items the last row is 29.
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        qsizetype row;
    } cases[] = {
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, 29},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, 0},
        {"End", Qt::Key_End, Qt::NoModifier, 29},
        {"Home", Qt::Key_Home, Qt::NoModifier, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        select({12, 14});
        table->setCurrentIndex(model()->index(12, 0));
        // The view's setCurrentIndex() also changes the selection, so the two rows are selected
        // again afterwards. The current index stays at row 12, which gives each case the same
        // starting point whatever the previous key did.
        select({12, 14});
        QTest::keyClick(table, c.key, c.modifiers);
        EXPECT_EQ(screen().selectedRows(), QList<qsizetype>{c.row});
        EXPECT_TRUE(table->viewport()->rect().contains(table->visualRect(model()->index(int(c.row), 0))));
    }
    // Confirms that the selection left by the key is the one Delete uses: item 30 in the last row
    // goes, and item 29 becomes the last.
    QTest::keyClick(table, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(list().size(), 29);
    EXPECT_EQ(list().back().fileIndex, 29);
}

// Delete on the item being fetched keeps it and says why on the screen; the next edit clears the word.
TEST_F(QueueScreen, DeleteOnTheItemBeingFetchedSaysWhyNothingHappened) {
    queue("WWW");
    QTableView *table = screen().downloadTableView();
    screen().show();
    // The manager holds the first item from its address lookup on.
    engine.manager->startNextDownload();
    ASSERT_TRUE(engine.manager->holdsItem(list()[0].fileIndex));
    // Row 0 is the item the manager holds, so the delete is refused and the notice label has to
    // carry the explanation. Its accessible name must match the text, so that a screen reader gets
    // the same words.
    select({0});
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(list().size(), 3);
    EXPECT_FALSE(screen().noticeLabel()->text().isEmpty());
    EXPECT_EQ(screen().noticeLabel()->accessibleName(), screen().noticeLabel()->text());

    engine.manager->stopCurrentDownload();
    // Row 2 is not held, so this delete goes through, and a successful edit has to empty the
    // notice.
    select({2});
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(list().size(), 2);
    EXPECT_TRUE(screen().noticeLabel()->text().isEmpty());
}

// By default Tab moves from cell to cell in a QTableView and would keep keyboard users inside the
// table. Here both Tab and Ctrl+Tab have to go on to the next control, and Shift+Tab from there
// has to come back.
TEST_F(QueueScreen, TabLeavesTheTable) {
    queue("WWW");
    screen().show();
    // Keyboard focus is granted only within the active window, so the test waits for activation
    // before it looks at hasFocus() and focusWidget().
    QApplication::setActiveWindow(&screen());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen()));
    QTableView *table = screen().downloadTableView();
    const QList<QWidget *> &order = screen().focusOrder();
    ASSERT_GT(order.size(), 2);
    EXPECT_EQ(order[0], screen().downloadStartStopButton());
    EXPECT_EQ(order[1], table);
    EXPECT_EQ(static_cast<QPushButton *>(order[2])->text(), QStringLiteral("파일 열기"));
    for (const Qt::KeyboardModifiers modifiers :
         {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        // Focus is put back on the table in each pass, so the second modifier does not depend on
        // where the first one ended.
        table->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(table->hasFocus());
        QTest::keyClick(table, Qt::Key_Tab, modifiers);
        EXPECT_EQ(QApplication::focusWidget(), order[2]) << "modifiers " << modifiers;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), table) << "modifiers " << modifiers;
    }
}

// What a screen reader reads: the controls' names, the start/stop button's current action and the total
// bar as a progress bar with its value.
TEST_F(QueueScreen, AccessibleNamesAndValues) {
    queue("TW");
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(screen().totalDownloadProgressBar());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("전체 진행률"));
    ASSERT_NE(bar->valueInterface(), nullptr);
    // The accessible value runs from 0 to 100, unlike progressValue(), which runs from 0 to 1: 256
    // KiB of 2 MiB is 0.125 there and 12.5 here.
    EXPECT_DOUBLE_EQ(bar->valueInterface()->currentValue().toDouble(), 12.5);
    EXPECT_DOUBLE_EQ(bar->valueInterface()->maximumValue().toDouble(), 100.0);
    // The same text as the label, but without the space the label has at its end.
    EXPECT_EQ(bar->text(QAccessible::Value), QStringLiteral("256.0KB / 2.0MB  ( 12.5% )"));

    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(screen().downloadTableView());
    EXPECT_EQ(table->text(QAccessible::Name), QStringLiteral("다운로드 목록"));
    EXPECT_FALSE(table->text(QAccessible::Description).isEmpty());

    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(screen().downloadStartStopButton());
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("다운로드 시작"));
    // Publishes the running flag directly, so no download has to start. The interface fetched
    // earlier is asked again and must give the new name, because the name describes what a click
    // would do now.
    engine.manager->isDownloadChangedSubject.publish(true);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("다운로드 중지"));
    EXPECT_FALSE(button->text(QAccessible::Description).isEmpty());
}

// The progress labels' sizes as designed (13 in the rows, 15 in the total), in a font with Korean.
TEST_F(QueueScreen, ProgressLabelsUseTheirDesignedSizesInAKoreanFont) {
    applyKoreanFont(*qApp);
    const QFont total = screen().totalDownloadProgressBar()->labelFont();
    const QFont row = ProgressCellDelegate::labelFont();
    EXPECT_EQ(total.pixelSize(), 15);
    EXPECT_EQ(row.pixelSize(), 13);
    // QFontInfo reports the font that was actually matched, not the family that was asked for, so
    // a family that is not installed cannot pass as Korean-capable by its name alone.
    for (const QFont &font : {total, row})
        EXPECT_TRUE(QFontDatabase::writingSystems(QFontInfo(font).family()).contains(QFontDatabase::Korean))
            << QFontInfo(font).family().toStdString();
}

// The counts line ---------------------------------------------------------------------------------

TEST_F(QueueScreen, CountsLineFollowsTheNotices) {
    // States with no items are left out of the line: 에러 appears once item 1 has failed for good,
    // and 완료 disappears once the only completed item, in row 2, is deleted.
    queue("WWC");
    QLabel *line = screen().queueCountsLabel();
    EXPECT_EQ(line->text(), QStringLiteral("전체 3 · 완료 1 · 대기중 2"));
    failForGood(1);
    EXPECT_EQ(line->text(), QStringLiteral("전체 3 · 완료 1 · 대기중 1 · 에러 1"));
    select({2});
    screen().onSelectDeleteButtonPressed();
    EXPECT_EQ(line->text(), QStringLiteral("전체 2 · 대기중 1 · 에러 1"));
}

TEST_F(QueueScreen, DoubleClickOpensTheRowsFile) {
    queue("WW");
    placeFile(0);
    screen().resize(800, 300);
    // Shown before the cell's rectangle is taken, so that the layout the mouse position relies on
    // is in place.
    screen().show();
    QWidget *viewport = screen().downloadTableView()->viewport();
    const QPoint cell = screen().downloadTableView()->visualRect(model()->index(0, 0)).center();
    // A lone click must open nothing. Together with the double click that follows, exactly one
    // opening is expected.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cell);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, cell);
    EXPECT_EQ(opener.files, QStringList{list()[0].localSavePath});
}

// Opening files and folders -----------------------------------------------------------------------

TEST_F(QueueScreen, OpenFileAndFolderUseTheLowestSelectedRow) {
    queue("WWW");
    placeFile(1);
    placeFile(2);
    const auto folderOf = [&](int row) { return QFileInfo(list()[row].localSavePath).path(); };

    // Nothing is selected yet. Playing then prints its line but opens no file, and opening the
    // folder falls back to the base download folder.
    testing::internal::CaptureStdout();
    screen().playSelectedFile();
    screen().openSelectedSaveDirectory();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "play File\n");
    EXPECT_TRUE(opener.files.isEmpty());
    EXPECT_EQ(opener.directories, QStringList{engine.manager->defaultBaseDownloadPath()});

    // A file that is there is shown selected in its folder; otherwise its folder opens. When nothing on
    // the desktop opens it, the screen says so rather than leave the click without effect.
    const struct {
        const char *name;
        QList<int> selected;
        bool desktopOpens;
        // The expected records of the opener after both commands have run: files from playing,
        // shown and directories from opening the folder. failed lists the paths the screen
        // reported as not opened.
        QStringList files;
        QStringList shown;
        QStringList directories;
        QStringList failed;
    } cases[] = {
        {"file there", {1, 2}, true, {list()[1].localSavePath}, {list()[1].localSavePath}, {}, {}},
        // The lowest row's file is not there yet: nothing opens, and the next row is not tried.
        {"file not there yet", {0, 2}, true, {}, {}, {folderOf(0)}, {}},
        {"nothing to open it", {0}, false, {}, {}, {folderOf(0)}, {folderOf(0)}},
        {"nothing to open the base folder",
         {},
         false,
         {},
         {},
         {engine.manager->defaultBaseDownloadPath()},
         {engine.manager->defaultBaseDownloadPath()}},
    };
    QStringList failed;
    // Collects the paths from the screen's signal, since that signal is how a failed opening gets
    // out to whoever displays it.
    QObject::connect(&screen(), &DownloadViewController::desktopOpenFailed,
                     [&](const QString &path) { failed.append(path); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The records are cleared by assigning to the same object. The screen was given the
        // address of opener, so the object itself has to stay in place.
        opener = RecordingOpener();
        opener.opens = c.desktopOpens;
        failed.clear();
        select(c.selected);
        // Both commands run in each case. With row 0 selected its file does not exist, so playing
        // does nothing and the folder command alone accounts for the one folder tried, and for the
        // one failure when the desktop opens nothing.
        screen().onFilePlayButtonPressed();
        screen().openSelectedSaveDirectory();
        EXPECT_EQ(opener.files, c.files);
        EXPECT_EQ(opener.shown, c.shown);
        EXPECT_EQ(opener.directories, c.directories);
        EXPECT_EQ(failed, c.failed);
    }
}

// Start and stop --------------------------------------------------------------------------------

void expectPictures(PictureButton &button, ButtonPicture picture, ButtonPicture pressed) {
    EXPECT_EQ(button.picture(), picture);
    EXPECT_EQ(button.pressedPicture(), pressed);
    // What is painted: the picture, and the pressed one while the button is held down.
    for (const bool held : {false, true}) {
        // setDown() changes only the look. It emits no clicked signal, so no download is started
        // or stopped.
        button.setDown(held);
        QImage expected(button.size(), QImage::Format_ARGB32);
        // The picture is drawn over the button's own background colour, because any part it does
        // not cover shows that colour in the grabbed image as well.
        expected.fill(button.palette().color(button.backgroundRole()));
        QPainter painter(&expected);
        drawButtonPicture(painter, QRectF(button.rect()), held ? pressed : picture);
        painter.end();
        // The grab is converted to the format of the expected image, as the comparison is made
        // pixel by pixel between images of one format.
        EXPECT_EQ(button.grab().toImage().convertToFormat(QImage::Format_ARGB32), expected)
            << "held " << held;
    }
    // Leaves the button released, so that a later call or click begins from the normal state.
    button.setDown(false);
}

// Publishes the flag by hand and goes through both changes, so the pictures are shown to depend on
// the flag and not on a click or on the manager's actual state.
TEST_F(QueueScreen, StartStopPicturesFollowTheRunningFlag) {
    PictureButton &button = *screen().downloadStartStopButton();
    expectPictures(button, ButtonPicture::DownloadStart, ButtonPicture::DownloadStartOver);
    engine.manager->isDownloadChangedSubject.publish(true);
    expectPictures(button, ButtonPicture::DownloadStop, ButtonPicture::DownloadStopOver);
    engine.manager->isDownloadChangedSubject.publish(false);
    expectPictures(button, ButtonPicture::DownloadStart, ButtonPicture::DownloadStartOver);
}

TEST_F(QueueScreen, StartStopButtonRunsAndStopsTheManager) {
    PictureButton &button = *screen().downloadStartStopButton();
    // Nothing to fetch: the run starts, tells the user all is done and ends.
    button.click();
    // No event loop runs between the click and this check, so an empty queue has to start and end
    // its run within the click itself.
    EXPECT_EQ(engine.runEvents, (std::vector<bool>{true, false}));
    EXPECT_EQ(engine.completionAlerts, 1);
    EXPECT_EQ(button.picture(), ButtonPicture::DownloadStart);

    // With an item waiting the run stays on until the button stops it; its row then reads "중지".
    engine.runEvents.clear();
    engine.enqueue(queuedItem(engine, 1, MiB));
    button.click();
    EXPECT_TRUE(engine.manager->isDownloading());
    EXPECT_EQ(button.picture(), ButtonPicture::DownloadStop);
    button.click();
    EXPECT_EQ(engine.runEvents, (std::vector<bool>{true, false}));
    EXPECT_EQ(button.picture(), ButtonPicture::DownloadStart);
    EXPECT_EQ(model()->index(0, 4).data().toString(), QStringLiteral("  중지"));
}

// The context menu's own commands --------------------------------------------------------------

QAction *menuAction(QMenu &menu, const char *text) {
    for (QAction *action : menu.actions()) {
        if (action->text() == QString::fromUtf8(text))
            return action;
    }
    // No action carries exactly this text. offered() takes that as "not offered", while choose()
    // uses the result without a check, so its texts have to match the menu.
    return nullptr;
}

// Each file steerable from its row: 지금 받기 fetches the chosen item at once and the one it displaces
// waits to be resumed; 따로 두기 sets the chosen items aside, which the run skips until 다시 받기.
TEST_F(QueueScreen, FetchNowAndSetAsideSteerTheChosenItems) {
    queue("WWWC");
    // Puts item 1 in the manager's hands, which the first case below and the later displacement
    // both depend on.
    engine.manager->startNextDownload();
    ASSERT_TRUE(engine.manager->holdsItem(1));
    const auto offered = [&](const QList<int> &rows, const char *command) {
        // The selection is made before the menu is asked for, because which actions are enabled
        // depends on the rows selected at that moment.
        select(rows);
        const auto menu = screen().contextMenu();
        QAction *action = menuAction(*menu, command);
        return action && action->isEnabled();
    };
    const auto choose = [&](const QList<int> &rows, const char *command) {
        select(rows);
        const auto menu = screen().contextMenu();
        menuAction(*menu, command)->trigger();
    };
    const struct {
        const char *name;
        QList<int> rows;
        // An item already being fetched cannot be fetched "now", yet it can be set aside. A
        // complete item allows neither.
        bool fetchNow;
        bool setAside;
    } offers[] = {
        {"the item being fetched", {0}, false, true},
        {"a waiting item", {2}, true, true},
        {"a complete item", {3}, false, false},
        {"nothing chosen", {}, false, false},
        {"complete and waiting: the lowest row counts for fetching now", {3, 1}, true, true},
    };
    for (const auto &o : offers) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(offered(o.rows, "지금 받기"), o.fetchNow);
        EXPECT_EQ(offered(o.rows, "따로 두기"), o.setAside);
    }

    // Row 2 holds item 3. It takes over from item 1, which keeps its place in row 0 and must go
    // back to waiting, not to stopped or failed.
    choose({2}, "지금 받기");
    EXPECT_TRUE(engine.manager->holdsItem(3));
    EXPECT_EQ(list()[0].status, S::ITEM_STATE_WAIT) << "the displaced item waits to be resumed";

    // A mixed choice: the waiting items in rows 0 and 1 are set aside and read 취소, while the
    // complete item in row 3 has to keep its state.
    choose({0, 1, 3}, "따로 두기");
    EXPECT_EQ(model()->index(0, 4).data().toString(), QStringLiteral("  취소"));
    EXPECT_EQ(model()->index(1, 4).data().toString(), QStringLiteral("  취소"));
    EXPECT_EQ(list()[3].status, S::ITEM_STATE_COMPLETE);
    EXPECT_TRUE(engine.manager->holdsItem(3)) << "the run goes on with its item";
    // An item that is already set aside must not be offered the same command a second time.
    EXPECT_FALSE(offered({0}, "따로 두기"));

    // The set-aside item comes back with 다시 받기, and is kept as set aside across a start.
    QList<DownloadFileInfo> stored;
    // Writes the queue at once, without waiting for the event-loop turn to end, so that the file
    // can be read back on the next line.
    engine.manager->saveDownloadQueueNow();
    QueuePersistence(engine.settings->queueFilePath(), EngineHarness::cipher()).restoreDownloadQueue(stored);
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[1].status, S::ITEM_STATE_CANCEL);
    choose({1}, "다시 받기");
    EXPECT_EQ(list()[1].status, S::ITEM_STATE_WAIT);
    // Ends the run before the fixture is torn down, since item 3 is still held.
    engine.manager->stopCurrentDownload();
}

// A failed item tells why on its row: in the tooltip and, for a screen reader, in the row's description.
TEST_F(QueueScreen, FailedItemShowsTheReasonOfItsLastFailure) {
    queue("WW");
    // Item 2 in row 1 fails past the retry limit, and the text passed with the failure, "refused",
    // has to turn up after the label 실패 이유.
    failForGood(2);
    ASSERT_EQ(list()[1].status, S::ITEM_STATE_ERROR);
    const QString reason = QStringLiteral("실패 이유: refused");
    for (int column = 0; column < 5; ++column) {
        // The tooltip keeps the path on its first line and adds the reason below it, whereas the
        // accessible description holds the reason alone. Both are the same in all five columns, so
        // it does not matter which cell is pointed at or read.
        EXPECT_EQ(model()->index(1, column).data(Qt::ToolTipRole).toString(),
                  list()[1].localSavePath + QLatin1Char('\n') + reason);
        EXPECT_EQ(model()->index(1, column).data(Qt::AccessibleDescriptionRole).toString(), reason);
    }
    EXPECT_EQ(model()->index(0, 0).data(Qt::ToolTipRole).toString(), list()[0].localSavePath);
    // For an item that has not failed the role gives no value at all rather than an empty text.
    EXPECT_FALSE(model()->index(0, 0).data(Qt::AccessibleDescriptionRole).isValid());

    screen().show();
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(screen().downloadTableView());
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->tableInterface(), nullptr);
    // Reads the status cell of row 1 through the accessibility interface, which shows that the
    // model's description gets as far as a screen reader.
    QAccessibleInterface *cell = table->tableInterface()->cellAt(1, 4);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Description), reason);
}

TEST_F(QueueScreen, RetryIsOfferedForFailedOrStoppedItemsAndRestartsTheQueue) {
    // Failed for good, stopped, then a waiting, a completed and a transferring item.
    queue("WWWCT");
    // After this, item 1 is past its retries. The two failures reported next for item 2 leave it
    // still pending but with failures on its count, which the retry has to clear.
    failForGood(1);
    engine.manager->onDownloadFailed(2, QStringLiteral("refused"));
    engine.manager->onDownloadFailed(2, QStringLiteral("refused"));
    // The first pending item is the second, which the stop leaves stopped.
    engine.manager->startNextDownload();
    engine.manager->stopCurrentDownload();
    ASSERT_EQ(list()[1].status, S::ITEM_STATE_STOP);
    // Forgets the events from the set-up run, so that only the start caused by the retry is
    // compared at the end.
    engine.runEvents.clear();
    // A retry is offered as soon as one selected row has failed or been stopped. Rows {3, 1}
    // qualify through the stopped item in row 1, although row 3 is complete. Deleting with files
    // needs no more than a selection.
    const std::pair<QList<int>, bool> offers[] = {{{0}, true},  {{1}, true}, {{2}, false},  {{3}, false},
                                                  {{4}, false}, {{}, false}, {{3, 1}, true}};
    for (const auto &[rows, enabled] : offers) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(rows.begin(), rows.end())));
        select(rows);
        const auto menu = screen().contextMenu();
        ASSERT_TRUE(menuAction(*menu, "다시 받기"));
        EXPECT_EQ(menuAction(*menu, "다시 받기")->isEnabled(), enabled);
        EXPECT_EQ(menuAction(*menu, "목록과 파일 삭제")->isEnabled(), !rows.isEmpty());
    }

    // Row 2 is merely waiting and is selected along with the two others. It must come through the
    // retry as a waiting item.
    select({0, 1, 2});
    const auto menu = screen().contextMenu();
    menuAction(*menu, "다시 받기")->trigger();
    for (const int row : {0, 1}) {
        EXPECT_EQ(model()->index(row, 4).data().toString(), QStringLiteral("  대기중"));
        // Without the reset, an item that had used up its retries would begin again with none
        // left.
        EXPECT_EQ(list()[row].reDownCount, 0);
    }
    // Items 1, 2 and 3 are waiting, one is complete and one transferring, which makes five. The
    // remaining time still reads as being calculated, since no bytes have arrived from which to
    // take a rate.
    EXPECT_EQ(screen().queueCountsLabel()->text(),
              QStringLiteral("전체 5 · 완료 1 · 대기중 3 · 전송중 1 · 남은 시간 계산 중"));
    // A single true means the retry started the queue and the run is still going, which is why it
    // is stopped below.
    EXPECT_EQ(engine.runEvents, (std::vector<bool>{true}));
    EXPECT_EQ(screen().downloadStartStopButton()->picture(), ButtonPicture::DownloadStop);
    engine.manager->stopCurrentDownload();
}

TEST_F(QueueScreen, DeleteWithFilesAsksFirstAndADeclinedQuestionRemovesNothing) {
    queue("CWW");
    for (const int row : {0, 1, 2})
        placeFile(row);
    QStringList questions;
    bool answer = false;
    // The handler reads answer by reference, so the same one declines the first question and
    // accepts the second.
    screen().setConfirmation([&](const QString &question) {
        questions.append(question);
        return answer;
    });
    // Rows 0 and 2, one complete and one waiting, are chosen around a row that must survive. The
    // question has to name the number of chosen items, 2.
    select({0, 2});
    const auto menu = screen().contextMenu();
    QAction *command = menuAction(*menu, "목록과 파일 삭제");
    ASSERT_TRUE(command);

    command->trigger();
    EXPECT_EQ(questions, QStringList{QStringLiteral(
                             "선택한 항목 2개를 목록에서 지우고 받은 파일도 삭제합니다. 계속하시겠습니까?")});
    // After a refusal the list and the files on disk must both be untouched.
    EXPECT_EQ(fileOrder(list()), (std::vector<qint64>{1, 2, 3}));
    for (const DownloadFileInfo &item : list())
        EXPECT_TRUE(QFileInfo::exists(item.localSavePath));

    answer = true;
    // The paths are copied before the command runs, because the rows they are read from are gone
    // or renumbered afterwards.
    const QString kept = list()[1].localSavePath;
    const QStringList removed{list()[0].localSavePath, list()[2].localSavePath};
    command->trigger();
    EXPECT_EQ(fileOrder(list()), (std::vector<qint64>{2}));
    EXPECT_EQ(model()->rowCount(), 1);
    EXPECT_TRUE(QFileInfo::exists(kept));
    for (const QString &path : removed)
        EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(totalText(), QStringLiteral("0Byte / 1024.0KB  ( 0% ) "));
    // Saves immediately, so that the check on the file does not depend on the deferred save.
    engine.manager->saveDownloadQueueNow();
    EXPECT_EQ(storedOrder(), (std::vector<qint64>{2}));
}

// No confirmation handler is set, and that has to count as a refusal: neither the row nor its file
// may go without the user's consent.
TEST_F(QueueScreen, DeleteWithFilesWithoutAWayToAskDoesNothing) {
    queue("C");
    placeFile(0);
    select({0});
    screen().onDeleteSelectedWithFilesPressed();
    EXPECT_EQ(list().size(), 1);
    EXPECT_TRUE(QFileInfo::exists(list()[0].localSavePath));
}

// Orders ----------------------------------------------------------------------------------------

TEST_F(QueueScreen, OrderBringsTheQueueForwardThenItsFilesBecomeRows) {
    // One item is queued beforehand, so the ordered files have to be added behind it as rows 1 and
    // 2 rather than replace it.
    engine.enqueue(queuedItem(engine, 5, MiB));
    // Answers with the video first and its subtitle second. Names and folder are form-encoded the
    // way the service sends them, so the rows below also check the decoding.
    service.onFileInfo([](const nlohmann::json &) {
        nlohmann::json files = nlohmann::json::array();
        files.push_back({{"fileno", "1"},
                         {"real_name", formEncoded(QStringLiteral("가을 여행.mkv"))},
                         {"temp_name", "t1"},
                         {"file_size", std::to_string(2 * MiB)},
                         {"folder_name", formEncoded(QStringLiteral("여행/"))}});
        files.push_back({{"fileno", "2"},
                         {"real_name", formEncoded(QStringLiteral("가을 여행.smi"))},
                         {"temp_name", "t2"},
                         {"file_size", std::to_string(8 * MiB)},
                         {"folder_name", formEncoded(QStringLiteral("여행/"))}});
        return MiniService::Answer{200, nlohmann::json{{"code", "0000"}, {"fileinfo", files}}.dump(), 0};
    });
    int requests = 0;
    int rowsWhenRequested = -1;
    // Notes how many rows existed when the tab was asked for. A count of 1 shows that the screen
    // comes forward before the file details have arrived.
    QObject::connect(&screen(), &DownloadViewController::queueTabRequested, [&] {
        ++requests;
        rowsWhenRequested = model()->rowCount();
    });
    QSignalSpy inserted(model(), &QAbstractItemModel::rowsInserted);

    engine.intake->intakeOrder(
        orderText({{QStringLiteral("1"), QStringLiteral("9")}, {QStringLiteral("2"), QStringLiteral("9")}}));
    // Checked without running the event loop, so the request for the tab has to be made during
    // intakeOrder() itself.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(rowsWhenRequested, 1);

    // The file details come from the service over HTTP, so the new rows appear only after some
    // turns of the event loop.
    ASSERT_TRUE(waitUntil([&] { return model()->rowCount() == 3; }));
    engine.manager->stopCurrentDownload();
    // Both files must arrive in one insertion covering rows 1 to 2, not in one signal each.
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 1);
    EXPECT_EQ(inserted[0][2].toInt(), 2);
    // Subtitles go ahead of their video.
    EXPECT_EQ(model()->index(1, 0).data().toString(), QStringLiteral("가을 여행.smi"));
    EXPECT_EQ(model()->index(2, 0).data().toString(), QStringLiteral("가을 여행.mkv"));
    EXPECT_EQ(model()->index(2, 0).data(Qt::ToolTipRole).toString(),
              engine.downloadDir + QStringLiteral("/여행/가을 여행.mkv"));
    // The earlier item of 1 MiB plus the ordered 2 MiB and 8 MiB.
    EXPECT_EQ(totalText(), QStringLiteral("0Byte / 11.0MB  ( 0% ) "));
}

// Drawing ---------------------------------------------------------------------------------------

TEST_F(QueueScreen, RowsDrawTheirProgressBars) {
    applyKoreanFont(*qApp);
    applyIconThemeFallback();
    // One row for each of seven states. All sizes are 100 MiB, so the received figure in MiB is
    // also the percentage: row 0 stands at 45% and row 6 at 70%.
    const struct {
        const char *name;
        S status;
        qint64 received;
        double speed;
    } rows[] = {
        {"가을 여행 (1080p).mkv", S::ITEM_STATE_TRANS, 45 * MiB, 2350.5},
        {"가을 여행 (1080p).smi", S::ITEM_STATE_COMPLETE, 100 * MiB, 0},
        {"한국어 강의 자료 모음.zip", S::ITEM_STATE_WAIT, 0, 0},
        {"음악/봄날의 노래.mp3", S::ITEM_STATE_CONNECT, 0, 0},
        {"설치 파일.deb", S::ITEM_STATE_DEFER, 12 * MiB, 0},
        {"문서 초안.pdf", S::ITEM_STATE_ERROR, 0, 0},
        {"사진첩.png", S::ITEM_STATE_STOP, 70 * MiB, 0},
    };
    for (const auto &row : rows) {
        DownloadFileInfo item = queuedItem(engine, list().size() + 1, 100 * MiB, QString::fromUtf8(row.name));
        item.status = row.status;
        item.currentSize = row.received;
        item.speed = row.speed;
        engine.enqueue(item);
    }
    screen().resize(960, 380);
    screen().show();
    // Row 2 is not among the rows sampled below, so the look of a selected row has no effect on
    // the colour checks.
    select({2});
    const QImage image = screen().grab().toImage();
    // With this environment variable set, the image is also saved to the directory it names. Unset
    // or empty, the test writes no picture.
    if (const QByteArray dir = qgetenv("TESSARINX_SCREENSHOT_DIR"); !dir.isEmpty())
        image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/queue-screen.png"));

    QTableView *table = screen().downloadTableView();
    // Picks a point at the given fraction of the bar, 6 pixels in from either side of the cell and
    // 5 below its top. In a cell 200 wide, 0.05 lands at 6 + int(188 × 0.05) = 15 pixels from the
    // left. The table's rectangles are relative to its viewport, so the point is mapped to the
    // screen widget, of which the image was taken.
    const auto barPixel = [&](int row, double fraction) {
        const QRect cell = table->visualRect(model()->index(row, static_cast<int>(C::ProgressBar)));
        const QPoint at(cell.left() + 6 + static_cast<int>((cell.width() - 12) * fraction), cell.top() + 5);
        return image.pixelColor(table->viewport()->mapTo(&screen(), at));
    };
    const QColor filled = NamedColors::ProgressColor;
    // At 45% the bar is filled near its start but not near its end, at 100% also near its end,
    // with no bytes not even at the start, and at 70% it still covers the point at 0.6.
    EXPECT_EQ(barPixel(0, 0.05), filled);
    EXPECT_NE(barPixel(0, 0.95), filled);
    EXPECT_EQ(barPixel(1, 0.95), filled);
    EXPECT_NE(barPixel(3, 0.05), filled);
    EXPECT_EQ(barPixel(6, 0.6), filled);
}

} // namespace

namespace {

// A file manager on the bus, as a desktop's offers it.
class FileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Written on the manager's thread, so the test reads it only after that thread has finished.
    QStringList shown;

public Q_SLOTS:
    // The parameter types make up the D-Bus signature, a list of strings and a string, so the
    // second one has to be declared although it is not used.
    void ShowItems(const QStringList &uris, const QString &) { shown.append(uris); }
};

// 폴더 열기 on a file that is there asks the file manager to show it selected.
TEST(DesktopServicesOpener, ShowsTheFileSelectedThroughTheFileManager) {
    // A bus of its own keeps the test away from the desktop session and any file manager running
    // there.
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // Two separate named connections, one for each side, so that the call really travels over the
    // bus from the application to the file manager.
    QDBusConnection managerBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("manager"));
    QDBusConnection appBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("app"));
    FileManagerStandIn manager;
    ASSERT_TRUE(managerBus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    ASSERT_TRUE(managerBus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                          QDBusConnection::ExportAllSlots));
    // Its answer comes over the bus while the caller waits: the manager answers on a thread of its own.
    QThread thread;
    manager.moveToThread(&thread);
    thread.start();

    const QString path = QStringLiteral("/srv/받은 파일/a b.mkv");
    EXPECT_TRUE(ui::DesktopServicesOpener(appBus).showFile(path));
    // Waiting for the thread to end makes sure that ShowItems is no longer running when its record
    // is read below.
    thread.quit();
    thread.wait();
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(path).toString()});
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    QDBusConnection::disconnectFromBus(QStringLiteral("manager"));
}

// The time left follows the queue's bytes over the last seconds: samples of (milliseconds, bytes the
// queue holds), and the speed in KiB/s they give (negative: still 계산 중).
TEST(TransferRateWindow, AveragesTheQueuesBytesOverTheLastSeconds) {
    struct Sample {
        qint64 atMs;
        // What the queue holds in total at that moment, not what was added since the last sample,
        // so it can fall when items are removed.
        qint64 bytes;
    };
    // The rate is the growth in bytes over the span, and exactly two seconds is long enough where
    // 1.9 is not. With the stall, 3 MiB in 4 s gives 768; in steps, 192 KiB in 2 s gives 96. In
    // the burst case 21 MiB at 3 s to 29 MiB at 11 s gives 1024, where counting from the first
    // sample would give about 2700. A drop from 4 to 1 MiB restarts at 5 s: by 6 s the span is too
    // short, by 7 s it is 1 MiB in 2 s, or 512.
    const struct {
        const char *name;
        std::vector<Sample> samples;
        double kibPerSecond;
    } cases[] = {
        {"nothing yet", {}, -1},
        {"under two seconds says too little", {{0, 0}, {1000, MiB}, {1900, 2 * MiB}}, -1},
        {"steady 1 MiB/s", {{0, 0}, {1000, MiB}, {2000, 2 * MiB}, {3000, 3 * MiB}}, 1024},
        // The instant speed read 0 in the stall; the window keeps the pace of the whole span.
        {"a stall of a second", {{0, 0}, {1000, MiB}, {2000, MiB}, {3000, 2 * MiB}, {4000, 3 * MiB}}, 768},
        // Small files end between two notices: the queue's bytes still grow in steps.
        {"small files in steps", {{0, 0}, {500, 64 * KiB}, {1500, 64 * KiB}, {2000, 192 * KiB}}, 96},
        {"an early burst leaves the window",
         {{0, 0}, {1000, 10 * MiB}, {2000, 20 * MiB}, {3000, 21 * MiB}, {10000, 28 * MiB}, {11000, 29 * MiB}},
         1024},
        {"removed items start it anew", {{0, 0}, {4000, 4 * MiB}, {5000, MiB}, {6000, 2 * MiB}}, -1},
        {"anew, then long enough", {{0, 0}, {4000, 4 * MiB}, {5000, MiB}, {7000, 2 * MiB}}, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so that no samples carry over from the one before.
        ui::TransferRateWindow window;
        for (const Sample &sample : c.samples)
            window.addSample(sample.atMs, sample.bytes);
        EXPECT_DOUBLE_EQ(window.kibPerSecond(), c.kibPerSecond);
    }
}

} // namespace

#include "DownloadViewControllerTest.moc"

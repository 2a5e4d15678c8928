/*
 * Checks how edits change the queue and what they report back. The command functions run directly
 * on a plain list and return a QueueEdit with the row to select, whether to save, and the table
 * rows touched, which are compared with expected values. Another group edits through a
 * DownloadManager, where the search for the next pending row must stay right after the list
 * changes. The helpers use fileIndex as an item's identity, so an expected order is a list of
 * starting positions.
 */
#include "engine/QueueEditing.h"
#include "engine/DownloadQueue.h"
#include "support/EngineHarness.h"

#include <gtest/gtest.h>

#include <functional>

using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::QueueEdit;
namespace QueueEditing = engine::QueueEditing;
namespace QueueList = engine::QueueList;

namespace {

using S = DownloadStatus;

// A list whose items are named by their fileIndex 0..n-1, with the given statuses.
QList<DownloadFileInfo> listOf(std::initializer_list<S> statuses) {
    // Since fileIndex keeps the starting row, an order of 0, 2, 1 after an edit means that the
    // second and third items traded places.
    QList<DownloadFileInfo> list;
    qint64 n = 0;
    for (const S status : statuses) {
        DownloadFileInfo item;
        item.fileIndex = n++;
        item.status = status;
        list.append(item);
    }
    return list;
}

std::vector<qint64> order(const QList<DownloadFileInfo> &list) {
    std::vector<qint64> ids;
    for (const auto &item : list)
        ids.push_back(item.fileIndex);
    return ids;
}

// command edits the list in place and returns its report. An empty expectedSelection means that
// the edit names no row to select, which is not the same as row 0.
struct EditCase {
    const char *name;
    std::function<QueueEdit(QList<DownloadFileInfo> &)> command;
    std::vector<qint64> expectedOrder;
    std::optional<qsizetype> expectedSelection;
    bool expectedSave;
};
void PrintTo(const EditCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

constexpr S W = S::ITEM_STATE_WAIT;
constexpr S T = S::ITEM_STATE_TRANS;
constexpr S C = S::ITEM_STATE_COMPLETE;

// Six items; item 1 is transferring, items 0, 3 and 4 are complete.
QList<DownloadFileInfo> sixItems() {
    return listOf({C, T, W, C, C, W});
}

class QueueEditingTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(QueueEditingTest, ChangesTheListSelectsAndSaves) {
    QList<DownloadFileInfo> list = sixItems();
    const QueueEdit edit = GetParam().command(list);
    EXPECT_EQ(order(list), GetParam().expectedOrder);
    EXPECT_EQ(edit.selectRow, GetParam().expectedSelection);
    EXPECT_EQ(edit.save, GetParam().expectedSave);
    // changed has to agree with the list itself: deleteWithoutSelectionOnlySaves asks for a save
    // but must still report no change.
    EXPECT_EQ(edit.changed, order(list) != order(sixItems()));
}

using namespace QueueEditing;
using Rows = QList<qsizetype>;
const std::vector<qint64> unchanged{0, 1, 2, 3, 4, 5};

// With several rows selected, deleteSelected and moveToTop act on the lowest one, whatever order
// the rows come in. A move selects the row where the item ended, so moving row 3 up gives 2. Only
// deletion is refused for the transferring item; moving it is allowed.
INSTANTIATE_TEST_SUITE_P(
    Commands, QueueEditingTest,
    ::testing::Values(
        EditCase{"deleteUsesLowestSelectedRow",
                 [](auto &l) {
                     // Row 2 is the lowest, so item 5 stays and the selection goes to the row
                     // above, 1. Row 0 has none above it, hence the empty selection in the next
                     // case.
                     return deleteSelected(l, {5, 2});
                 },
                 {0, 1, 3, 4, 5},
                 1,
                 true},
        EditCase{"deleteRowZeroSelectsNothingNew",
                 [](auto &l) { return deleteSelected(l, {0}); },
                 {1, 2, 3, 4, 5},
                 std::nullopt,
                 true},
        EditCase{"deleteTransferringItemIsRefused", [](auto &l) { return deleteSelected(l, {1}); }, unchanged,
                 std::nullopt, false},
        EditCase{"deleteWithoutSelectionOnlySaves", [](auto &l) { return deleteSelected(l, {}); }, unchanged,
                 std::nullopt, true},
        EditCase{"deleteCompletedKeepsTheRestInOrder",
                 [](auto &l) { return deleteCompleted(l); },
                 {1, 2, 5},
                 std::nullopt,
                 true},
        EditCase{"moveTransferringItemToTop",
                 [](auto &l) {
                     return moveToTop(l, {4, 1});
                 },
                 {1, 0, 2, 3, 4, 5},
                 0,
                 true},
        EditCase{"moveToTopOfFirstDoesNothing", [](auto &l) { return moveToTop(l, {0}); }, unchanged,
                 std::nullopt, false},
        EditCase{"moveToBottom", [](auto &l) { return moveToBottom(l, {2}); }, {0, 1, 3, 4, 5, 2}, 5, true},
        EditCase{"moveToBottomOfLastDoesNothing", [](auto &l) { return moveToBottom(l, {5}); }, unchanged,
                 std::nullopt, false},
        EditCase{"moveUp", [](auto &l) { return moveUp(l, {3}); }, {0, 1, 3, 2, 4, 5}, 2, true},
        EditCase{"moveUpOfFirstDoesNothing", [](auto &l) { return moveUp(l, {0}); }, unchanged, std::nullopt,
                 false},
        EditCase{"moveDown", [](auto &l) { return moveDown(l, {1}); }, {0, 2, 1, 3, 4, 5}, 2, true},
        EditCase{"moveDownOfLastDoesNothing", [](auto &l) { return moveDown(l, {5}); }, unchanged,
                 std::nullopt, false},
        EditCase{"moveWithoutSelectionDoesNothing", [](auto &l) { return moveDown(l, {}); }, unchanged,
                 std::nullopt, false}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(QueueEditingRows, TableRowsMatchTheListChange) {
    QList<DownloadFileInfo> list = sixItems();
    const QueueEdit completed = deleteCompleted(list);
    // Rows run from the bottom up, so a table can remove them one by one: taking out row 4 leaves
    // 3 and 0 where they were.
    EXPECT_EQ(completed.removedRows, (Rows{4, 3, 0}));

    list = sixItems();
    const QueueEdit top = moveToTop(list, {3});
    EXPECT_EQ(top.removedRows, Rows{3});
    EXPECT_EQ(top.insertedRows, Rows{0});

    list = sixItems();
    const QueueEdit up = moveUp(list, {3});
    // One step up swaps two neighbours, so both rows are reloaded and neither has to be removed or
    // inserted.
    EXPECT_EQ(up.reloadedRows, (Rows{2, 3}));
}

TEST(QueueEditingRows, DeletingTheLastItemsLeavesAnEmptyList) {
    QList<DownloadFileInfo> list = listOf({C, C});
    deleteCompleted(list);
    EXPECT_TRUE(list.isEmpty());
    list = listOf({W});
    deleteSelected(list, {0});
    EXPECT_TRUE(list.isEmpty());
}

// The next item is searched from the first row that may still be pending: once the search went past
// the finished rows, an edit that makes an earlier row pending again must still be found.
TEST(QueueNextItem, AnEditAboveTheFinishedRowsIsFoundAgain) {
    constexpr S E = S::ITEM_STATE_ERROR;
    const struct {
        const char *name;
        std::function<void(DownloadManager &)> edit;
        qsizetype expectedRow;
    } cases[] = {
        {"retryFirst", [](DownloadManager &m) { m.retryItems({0}); }, 0},
        {"waitingMovedToTop", [](DownloadManager &m) { m.moveToTop({3}); }, 0},
        {"waitingMovedUp", [](DownloadManager &m) { m.moveUp({3}); }, 2},
        {"finishedDeleted", [](DownloadManager &m) { m.deleteCompleted(); }, 1},
        {"waitingRemoved", [](DownloadManager &m) { m.deleteSelected({3}); }, -1},
        {"appendedOnceAllWereFinished",
         [](DownloadManager &m) {
             m.deleteSelected({3});
             // Run while nothing is pending, so the appended item has to bring the search back
             // from -1. It lands in row 3, behind the three finished items.
             EXPECT_EQ(m.downloadInfo.firstPendingRow(), -1);
             m.restoreItems(listOf({W}));
         },
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness engine(QStringLiteral("http://127.0.0.1:1"));
        engine.manager->restoreItems(listOf({E, C, C, W}));
        // This call also takes the search past the three finished rows. Without it, the edit below
        // would meet a search that had not yet moved on, and the cases would not test finding an
        // earlier row again.
        EXPECT_EQ(engine.manager->downloadInfo.firstPendingRow(), 3);
        c.edit(*engine.manager);
        EXPECT_EQ(engine.manager->downloadInfo.firstPendingRow(), c.expectedRow);
    }
}

TEST(QueueListTest, RemoveAtIndexesDropsDuplicatesAndIndexesPastTheEnd) {
    QList<DownloadFileInfo> list = listOf({W, W, W, W, W});
    // Removing in the given order would shift the list, and the second 1 would take out item 2.
    // Duplicates count once, and 9 is ignored in a list of five.
    QueueList::removeAtIndexes(list, {1, 3, 1, 9});
    EXPECT_EQ(order(list), (std::vector<qint64>{0, 2, 4}));
}

} // namespace

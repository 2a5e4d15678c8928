/*
 * Applies the user's edits to the download list in place and describes each one as a QueueEdit,
 * from which the table can follow without comparing lists. The commands that take a selection
 * reduce it to one row with lowestSelected, then change the list through QueueList. The others
 * work on every row that qualifies. A QueueEdit left at its defaults means that nothing happened
 * and nothing needs saving.
 */
#include "engine/QueueEditing.h"

#include <algorithm>

namespace engine {

namespace QueueList {

void removeAt(QList<DownloadFileInfo> &list, qsizetype i) {
    list.removeAt(i);
}

// An index equal to the list's size appends. The item comes by value, so it cannot be a reference
// into the list that the insertion shifts.
void insertAt(QList<DownloadFileInfo> &list, qsizetype i, DownloadFileInfo item) {
    list.insert(i, std::move(item));
}

void swap(QList<DownloadFileInfo> &list, qsizetype i, qsizetype j) {
    if (i != j)
        list.swapItemsAt(i, j);
}

// The indexes are a copy, so the caller's order survives the sorting. For {1, 3, 3} the items at 3
// and then 1 are removed.
void removeAtIndexes(QList<DownloadFileInfo> &list, QList<qsizetype> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    // std::unique drops only neighbouring equals, so the sort has to come first.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (const qsizetype i : indexes) {
        if (i >= 0 && i < list.size())
            list.removeAt(i);
    }
}

} // namespace QueueList

namespace {

// Rows outside the list are passed over; the result is empty when no row is left. Rows {7, 4, 2}
// in a list of five give 2.
std::optional<qsizetype> lowestSelected(const QList<DownloadFileInfo> &list,
                                        const QList<qsizetype> &selectedRows) {
    std::optional<qsizetype> lowest;
    for (const qsizetype row : selectedRows) {
        if (row >= 0 && row < list.size() && (!lowest || row < *lowest))
            lowest = row;
    }
    return lowest;
}

} // namespace

namespace QueueEditing {

QueueEdit deleteSelected(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows) {
    QueueEdit edit;
    const auto s = lowestSelected(list, selectedRows);
    if (!s) {
        // Without a usable row the list stays as it is, yet a save is still asked for.
        edit.save = true;
        return edit;
    }
    // The running item cannot be deleted; the user stops it first.
    if (list[*s].status == DownloadStatus::ITEM_STATE_TRANS)
        return edit;
    QueueList::removeAt(list, *s);
    edit.removedRows = {*s};
    edit.changed = true;
    // The selection moves to the row above: deleting row 3 selects row 2. Deleting row 0 leaves
    // selectRow empty.
    if (*s > 0)
        edit.selectRow = *s - 1;
    edit.save = true;
    return edit;
}

QueueEdit deleteCompleted(QList<DownloadFileInfo> &list) {
    QueueEdit edit;
    QList<qsizetype> completed;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].status == DownloadStatus::ITEM_STATE_COMPLETE)
            completed.append(i);
    }
    if (!completed.isEmpty()) {
        QueueList::removeAtIndexes(list, completed);
        // The rows were gathered in ascending order, while removedRows runs from the highest down:
        // {0, 2, 5} becomes {5, 2, 0}.
        std::reverse(completed.begin(), completed.end());
        edit.removedRows = completed;
        edit.changed = true;
    }
    edit.save = true;
    return edit;
}

QueueEdit moveToTop(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows) {
    QueueEdit edit;
    const auto s = lowestSelected(list, selectedRows);
    if (!s || *s == 0)
        return edit;
    // Copied out first, since the removal destroys the element.
    DownloadFileInfo item = list[*s];
    QueueList::removeAt(list, *s);
    QueueList::insertAt(list, 0, std::move(item));
    edit.removedRows = {*s};
    edit.insertedRows = {0};
    edit.selectRow = 0;
    edit.changed = true;
    edit.save = true;
    return edit;
}

QueueEdit moveToBottom(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows) {
    QueueEdit edit;
    const auto s = lowestSelected(list, selectedRows);
    const qsizetype n = list.size();
    if (!s || *s >= n - 1)
        return edit;
    DownloadFileInfo item = list[*s];
    QueueList::removeAt(list, *s);
    // After the removal the list holds n - 1 items, so this appends. With n = 5, row 1 leaves four
    // items and comes back as row 4.
    QueueList::insertAt(list, n - 1, std::move(item));
    edit.removedRows = {*s};
    edit.insertedRows = {n - 1};
    edit.selectRow = n - 1;
    edit.changed = true;
    edit.save = true;
    return edit;
}

namespace {

QueueEdit swapWithNeighbour(QList<DownloadFileInfo> &list, qsizetype s, qsizetype neighbour) {
    QueueEdit edit;
    QueueList::swap(list, s, neighbour);
    // Both rows keep their place in the table and only their contents change, so they are
    // reloaded, lower row first.
    edit.reloadedRows = {std::min(s, neighbour), std::max(s, neighbour)};
    edit.selectRow = neighbour;
    edit.changed = true;
    edit.save = true;
    return edit;
}

} // namespace

QueueEdit moveUp(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows) {
    const auto s = lowestSelected(list, selectedRows);
    if (!s || *s == 0)
        return {};
    return swapWithNeighbour(list, *s, *s - 1);
}

QueueEdit moveDown(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows) {
    const auto s = lowestSelected(list, selectedRows);
    if (!s || *s >= list.size() - 1)
        return {};
    return swapWithNeighbour(list, *s, *s + 1);
}

bool isRetryable(DownloadStatus status) {
    switch (status) {
    case DownloadStatus::ITEM_STATE_ERROR:
    case DownloadStatus::ITEM_STATE_DEFER:
    case DownloadStatus::ITEM_STATE_STOP:
    case DownloadStatus::ITEM_STATE_CANCEL:
        return true;
    default:
        return false;
    }
}

QueueEdit retry(QList<DownloadFileInfo> &list, const QList<qsizetype> &rows) {
    QueueEdit edit;
    for (const qsizetype row : rows) {
        // A row named twice is reported once: after the first pass it is waiting, which is not
        // retryable.
        if (row < 0 || row >= list.size() || !isRetryable(list[row].status))
            continue;
        list[row].status = DownloadStatus::ITEM_STATE_WAIT;
        list[row].reDownCount = 0;
        list[row].failureReason.clear();
        edit.reloadedRows.append(row);
    }
    edit.changed = edit.save = !edit.reloadedRows.isEmpty();
    return edit;
}

QueueEdit removeRows(QList<DownloadFileInfo> &list, const QList<qsizetype> &rows) {
    QueueEdit edit;
    for (const qsizetype row : rows) {
        if (row >= 0 && row < list.size())
            edit.removedRows.append(row);
    }
    // The rows are put in the order removedRows promises. In a list of five, {2, 4, 2, 9} loses 9
    // above and ends as {4, 2}.
    std::sort(edit.removedRows.begin(), edit.removedRows.end(), std::greater<>());
    edit.removedRows.erase(std::unique(edit.removedRows.begin(), edit.removedRows.end()),
                           edit.removedRows.end());
    QueueList::removeAtIndexes(list, edit.removedRows);
    edit.changed = edit.save = !edit.removedRows.isEmpty();
    return edit;
}

} // namespace QueueEditing

} // namespace engine

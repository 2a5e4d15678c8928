#pragma once

#include "engine/DownloadFileInfo.h"

#include <QList>

#include <optional>

namespace engine {

// The four list operations behind the queue's edit commands.
namespace QueueList {
void removeAt(QList<DownloadFileInfo> &list, qsizetype i);
void insertAt(QList<DownloadFileInfo> &list, qsizetype i, DownloadFileInfo item);
void swap(QList<DownloadFileInfo> &list, qsizetype i, qsizetype j);
// Drops duplicates and removes from the highest index down, so earlier removals shift nothing.
void removeAtIndexes(QList<DownloadFileInfo> &list, QList<qsizetype> indexes);
} // namespace QueueList

// What an edit command did, for the table that shows the list: the rows to remove, insert and reload
// (in that order, as one grouped update), the row to select alone afterwards, and whether to save.
struct QueueEdit {
    QList<qsizetype> removedRows;  // indexes before the edit, highest first
    QList<qsizetype> insertedRows; // indexes after the edit
    QList<qsizetype> reloadedRows;
    std::optional<qsizetype> selectRow;
    bool changed = false; // the list changed, so the total progress is recomputed
    bool save = false;
};

// The six edit commands on the manager's list. `selectedRows` are the table's selected rows; only the
// lowest is used. None starts or stops the manager or publishes on its channels.
namespace QueueEditing {
QueueEdit deleteSelected(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows);
QueueEdit deleteCompleted(QList<DownloadFileInfo> &list);
QueueEdit moveToTop(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows);
QueueEdit moveToBottom(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows);
QueueEdit moveUp(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows);
QueueEdit moveDown(QList<DownloadFileInfo> &list, const QList<qsizetype> &selectedRows);

// Items the user may send back to waiting: failed (for good or for now), stopped or cancelled.
bool isRetryable(DownloadStatus status);
// Every retryable item among `rows` waits again with no failures counted; unlike the six, all rows count.
QueueEdit retry(QList<DownloadFileInfo> &list, const QList<qsizetype> &rows);
// Removes the items at `rows`, all of them.
QueueEdit removeRows(QList<DownloadFileInfo> &list, const QList<qsizetype> &rows);
} // namespace QueueEditing

} // namespace engine

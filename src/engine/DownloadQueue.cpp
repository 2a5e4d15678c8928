/*
 * Keeps the download items in display order and announces changes of rows by signals, so that a
 * view can follow them. Lookups by file number or save path go through an index that is filled on
 * demand and extended after an append. Fields are changed through the pointer from findForUpdate,
 * which notes the row for the next takeChanges; observers hear of it only when announceFieldChange
 * follows. Edits of order or content run on a copy in applyEdit, which then replays the reported
 * removals and insertions on the live list.
 */
#include "engine/DownloadQueue.h"

#include <QDir>

#include <algorithm>

namespace engine {

DownloadQueue::DownloadQueue(QObject *parent) : QObject(parent) {}

// The cleaning is textual: "/d//a/../f.zip" gives "/d/f.zip", while links are not resolved.
QString DownloadQueue::savePathKey(const QString &localSavePath) {
    return QDir::cleanPath(localSavePath);
}

void DownloadQueue::indexFrom(qsizetype first) const {
    for (qsizetype i = first; i < m_items.size(); ++i) {
        // With a duplicate file number the first row wins, so the later item cannot be reached by
        // number.
        if (!m_fileRows.contains(m_items[i].fileIndex))
            m_fileRows.insert(m_items[i].fileIndex, i);
        ++m_savePaths[savePathKey(m_items[i].localSavePath)];
    }
    m_indexedCount = m_items.size();
}

qsizetype DownloadQueue::indexOfFile(qint64 fileIndex) const {
    if (m_indexedCount < m_items.size())
        indexFrom(m_indexedCount);
    return m_fileRows.value(fileIndex, -1);
}

bool DownloadQueue::containsSavePathKey(const QString &pathKey) const {
    if (m_indexedCount < m_items.size())
        indexFrom(m_indexedCount);
    return m_savePaths.contains(pathKey);
}

// The pointer leads into the list's storage, so use it before anything adds, removes or moves
// rows. The caller may make the item pending again, hence the search start drops back to its row.
DownloadFileInfo *DownloadQueue::findForUpdate(qint64 fileIndex) {
    const qsizetype row = indexOfFile(fileIndex);
    if (row < 0)
        return nullptr;
    m_settledRows = std::min(m_settledRows, row);
    if (!m_changes.anyRow)
        m_changes.updatedRows.insert(row);
    return &m_items[row];
}

void DownloadQueue::announceFieldChange(qint64 fileIndex, const QList<DownloadTableViewColumns> &columns) {
    if (const qsizetype row = indexOfFile(fileIndex); row >= 0)
        Q_EMIT fieldsChanged(row, columns);
}

QueueChanges DownloadQueue::takeChanges() {
    QueueChanges taken = std::move(m_changes);
    m_changes = QueueChanges{{}, false};
    return taken;
}

// No row before m_settledRows is pending, which spares rescanning finished items. Starting at 3
// with rows 3 and 4 complete and 5 waiting, it returns 5 and the next search begins there.
qsizetype DownloadQueue::firstPendingRow() const {
    for (qsizetype row = m_settledRows; row < m_items.size(); ++row) {
        if (isPending(m_items[row].status)) {
            m_settledRows = row;
            return row;
        }
    }
    m_settledRows = m_items.size();
    return -1;
}

void DownloadQueue::enqueue(QList<DownloadFileInfo> items) {
    if (items.isEmpty())
        return;
    const qsizetype first = m_items.size();
    const qsizetype last = first + items.size() - 1;
    Q_EMIT rowsAboutToBeInserted(first, last);
    // When the new items' list has room for the queue as well, the queue moves into its front: a large
    // order's items are then never held in two arrays at once.
    if (items.capacity() >= first + items.size()) {
        // With 2 queued and 3 new items, the new ones move from rows 0-2 to 2-4, last first
        // because the ranges overlap; the queued ones then fill 0-1.
        const qsizetype added = items.size();
        items.resize(first + added);
        std::move_backward(items.begin(), items.begin() + added, items.end());
        std::move(m_items.begin(), m_items.end(), items.begin());
        m_items.swap(items);
    } else {
        m_items.append(std::move(items));
    }
    Q_EMIT rowsInserted(first, last);
}

QueueEdit DownloadQueue::applyEdit(const std::function<QueueEdit(QList<DownloadFileInfo> &)> &command) {
    QList<DownloadFileInfo> after = m_items; // shared until the command writes to it
    const QueueEdit edit = command(after);
    m_settledRows = 0;
    m_changes = QueueChanges{};

    // Removed rows come highest first; neighbours go as one range.
    for (qsizetype i = 0; i < edit.removedRows.size();) {
        // Removed rows 7, 6, 5, 2 are announced as 5-7, then 2-2. Going downwards keeps the
        // numbers still to come valid.
        const qsizetype last = edit.removedRows[i];
        qsizetype first = last;
        ++i;
        while (i < edit.removedRows.size() && edit.removedRows[i] == first - 1)
            first = edit.removedRows[i++];
        Q_EMIT rowsAboutToBeRemoved(first, last);
        m_items.remove(first, last - first + 1);
        // Done before the signal, so an observer that looks up a file gets its new row.
        invalidateIndex();
        Q_EMIT rowsRemoved(first, last);
    }
    // Inserted rows are final positions, so they are filled in ascending order: each insertion
    // finds the rows above it already in place.
    QList<qsizetype> inserted = edit.insertedRows;
    std::sort(inserted.begin(), inserted.end());
    for (const qsizetype row : inserted) {
        Q_EMIT rowsAboutToBeInserted(row, row);
        m_items.insert(row, after[row]);
        invalidateIndex();
        Q_EMIT rowsInserted(row, row);
    }

    if (m_items.size() != after.size()) {
        // An edit whose report does not add up: observers start afresh rather than show wrong rows.
        Q_EMIT aboutToBeReset();
        m_items = after;
        invalidateIndex();
        Q_EMIT wasReset();
    } else {
        m_items = after;
        if (edit.changed)
            invalidateIndex();
        for (const qsizetype row : edit.reloadedRows)
            Q_EMIT rowsReloaded(row, row);
    }
    // Whatever an observer found meanwhile, the rows may have moved since.
    m_settledRows = 0;
    return edit;
}

QueueEdit DownloadQueue::deleteSelected(const QList<qsizetype> &selectedRows) {
    return applyEdit(
        [&](QList<DownloadFileInfo> &list) { return QueueEditing::deleteSelected(list, selectedRows); });
}

QueueEdit DownloadQueue::deleteCompleted() {
    return applyEdit([](QList<DownloadFileInfo> &list) { return QueueEditing::deleteCompleted(list); });
}

QueueEdit DownloadQueue::moveToTop(const QList<qsizetype> &selectedRows) {
    return applyEdit(
        [&](QList<DownloadFileInfo> &list) { return QueueEditing::moveToTop(list, selectedRows); });
}

QueueEdit DownloadQueue::moveToBottom(const QList<qsizetype> &selectedRows) {
    return applyEdit(
        [&](QList<DownloadFileInfo> &list) { return QueueEditing::moveToBottom(list, selectedRows); });
}

QueueEdit DownloadQueue::moveUp(const QList<qsizetype> &selectedRows) {
    return applyEdit([&](QList<DownloadFileInfo> &list) { return QueueEditing::moveUp(list, selectedRows); });
}

QueueEdit DownloadQueue::moveDown(const QList<qsizetype> &selectedRows) {
    return applyEdit(
        [&](QList<DownloadFileInfo> &list) { return QueueEditing::moveDown(list, selectedRows); });
}

// Items can become pending here without findForUpdate; the search start that applyEdit resets to 0
// lets firstPendingRow find them.
QueueEdit DownloadQueue::retry(const QList<qsizetype> &rows) {
    return applyEdit([&](QList<DownloadFileInfo> &list) { return QueueEditing::retry(list, rows); });
}

QueueEdit DownloadQueue::removeRows(const QList<qsizetype> &rows) {
    return applyEdit([&](QList<DownloadFileInfo> &list) { return QueueEditing::removeRows(list, rows); });
}

} // namespace engine

#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/QueueEditing.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace engine {

// Which rows of a queue may have changed since its changes were last taken: the rows handed out for
// update, unless rows were removed, inserted or moved, when any row may have changed. Rows appended at
// the end move no other row, so they show only in the queue's length.
struct QueueChanges {
    QSet<qsizetype> updatedRows;
    bool anyRow = true;

    void add(const QueueChanges &later) {
        anyRow = anyRow || later.anyRow;
        if (anyRow)
            updatedRows.clear();
        else
            updatedRows.unite(later.updatedRows);
    }
};

// The download queue, in display order. Only its manager changes it: items are appended, the edit
// commands reorder and remove them, and the transfer notices update their fields. Everyone else reads
// it and follows its signals, the one source of its changes, shaped like a table model's so that a
// view can follow them. Items are found by their fileIndex through an index; the first item with a
// number wins.
class DownloadQueue : public QObject {
    Q_OBJECT
public:
    explicit DownloadQueue(QObject *parent = nullptr);

    const QList<DownloadFileInfo> &items() const { return m_items; }
    qsizetype size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.isEmpty(); }
    const DownloadFileInfo &at(qsizetype i) const { return m_items.at(i); }
    const DownloadFileInfo &operator[](qsizetype i) const { return m_items.at(i); }
    QList<DownloadFileInfo>::const_iterator begin() const { return m_items.cbegin(); }
    QList<DownloadFileInfo>::const_iterator end() const { return m_items.cend(); }

    // Row of the first item with this fileIndex, or -1.
    qsizetype indexOfFile(qint64 fileIndex) const;
    bool containsFile(qint64 fileIndex) const { return indexOfFile(fileIndex) >= 0; }
    // Row of the first item still to be fetched (isPending), or -1.
    qsizetype firstPendingRow() const;
    // True when an item is saved at the path whose savePathKey this is (cleaned of "//" and the like).
    bool containsSavePathKey(const QString &pathKey) const;

    static QString savePathKey(const QString &localSavePath);

Q_SIGNALS:
    void rowsAboutToBeInserted(qsizetype first, qsizetype last);
    void rowsInserted(qsizetype first, qsizetype last);
    void rowsAboutToBeRemoved(qsizetype first, qsizetype last);
    void rowsRemoved(qsizetype first, qsizetype last);
    // All columns of these rows changed (items swapped places, or were sent back to waiting).
    void rowsReloaded(qsizetype first, qsizetype last);
    // The named shown fields of the item at `row` changed.
    void fieldsChanged(qsizetype row, const QList<engine::DownloadTableViewColumns> &columns);
    void aboutToBeReset();
    void wasReset();

private:
    friend class DownloadManager;
    // The manager's access for the field changes its notices make.
    DownloadFileInfo *findForUpdate(qint64 fileIndex);
    void announceFieldChange(qint64 fileIndex, const QList<DownloadTableViewColumns> &columns);
    // What changed since the last call, for a save that stores only that.
    QueueChanges takeChanges();

    // Appends the items at the end, in their order.
    void enqueue(QList<DownloadFileInfo> items);

    // The six edit commands; `selectedRows` are the view's selected rows, only the lowest counts.
    // What they did comes back for the view's selection and for the manager, which stores the queue.
    QueueEdit deleteSelected(const QList<qsizetype> &selectedRows);
    QueueEdit deleteCompleted();
    QueueEdit moveToTop(const QList<qsizetype> &selectedRows);
    QueueEdit moveToBottom(const QList<qsizetype> &selectedRows);
    QueueEdit moveUp(const QList<qsizetype> &selectedRows);
    QueueEdit moveDown(const QList<qsizetype> &selectedRows);
    // The manager's commands on every given row: waiting again, and removal.
    QueueEdit retry(const QList<qsizetype> &rows);
    QueueEdit removeRows(const QList<qsizetype> &rows);

    // Runs a list command and reports it as the command says: removals, then insertions, then reloads.
    // Every row read between two signals is the row the observers were told about.
    QueueEdit applyEdit(const std::function<QueueEdit(QList<DownloadFileInfo> &)> &command);

    void indexFrom(qsizetype first) const;
    void invalidateIndex() { m_indexedCount = 0, m_fileRows.clear(), m_savePaths.clear(); }

    QList<DownloadFileInfo> m_items;
    // Built lazily after an edit shifted rows; appends extend it.
    mutable QHash<qint64, qsizetype> m_fileRows;
    mutable QHash<QString, int> m_savePaths;
    mutable qsizetype m_indexedCount = 0;
    // No row above this one is pending. Rows change only through findForUpdate and applyEdit, which
    // lower it, so the search for the next item does not walk the finished part of the queue each time.
    mutable qsizetype m_settledRows = 0;
    QueueChanges m_changes;
};

} // namespace engine

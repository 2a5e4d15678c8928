#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/QueueEditing.h"

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>

#include <functional>
#include <utility>

class DownloadManager;

// The manager's queue as a five-column table. It keeps no copy of the items: every cell is read from
// `downloadInfo` when the view asks. The parts that change the list report it here in the same step.
class DownloadTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Filled fraction of the progress column (double, 0 when nothing has arrived).
    static constexpr int ProgressRatioRole = Qt::UserRole + 1;

    explicit DownloadTableModel(DownloadManager &manager, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Reloads exactly the named cells of the item's row; nothing when the file is no longer queued.
    void refresh(const DownloadTableViewUpdateData &update);
    // Rows first..last were appended to the list.
    void rowsAppended(qsizetype first, qsizetype last);
    // Runs an edit command on the manager's list and reports it to the views as it says: removals,
    // then insertions, then reloads. The command works on a copy that is put in place step by step,
    // so that every row the views read between the signals is the row they were told about.
    QueueEdit runEdit(const std::function<QueueEdit(QList<DownloadFileInfo> &)> &command);

    // The progress cell's ratio and label, and the total bar's, as the queue shows them.
    static std::pair<double, QString> itemProgress(const DownloadFileInfo &item);
    static std::pair<double, QString> totalProgress(const QList<DownloadFileInfo> &items);

private:
    QString cellText(const DownloadFileInfo &item, int column) const;
    QIcon fileTypeIcon(const QString &fileName) const;

    DownloadManager &m_manager;
    // The row count the views have been told about. It trails the list only while rows that the
    // intake already appended are being reported.
    int m_rowCount = 0;
    QFileIconProvider m_iconProvider;
    mutable QHash<QString, QIcon> m_iconsBySuffix;
};

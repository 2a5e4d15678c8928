#pragma once

#include "engine/DownloadFileInfo.h"

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>

#include <utility>

namespace engine {
class DownloadManager;
}

namespace ui {

// The manager's queue as a five-column table. It keeps no copy of the items: every cell is read from
// the queue when the view asks, and the queue's signals, the one source of its row and field changes,
// become the model's signals; a field change reloads exactly the named cells of its row.
class DownloadTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Filled fraction of the progress column (double, 0 when nothing has arrived).
    static constexpr int ProgressRatioRole = Qt::UserRole + 1;

    explicit DownloadTableModel(engine::DownloadManager &manager, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The progress cell's ratio and label, and the total bar's, as the queue shows them.
    static std::pair<double, QString> itemProgress(const engine::DownloadFileInfo &item);
    static std::pair<double, QString> totalProgress(const QList<engine::DownloadFileInfo> &items);

private:
    void refreshCells(int row, const QList<engine::DownloadTableViewColumns> &columns);
    QString cellText(const engine::DownloadFileInfo &item, int column) const;
    QIcon fileTypeIcon(const QString &fileName) const;

    engine::DownloadManager &m_manager;
    QFileIconProvider m_iconProvider;
    mutable QHash<QString, QIcon> m_iconsBySuffix;
};

} // namespace ui

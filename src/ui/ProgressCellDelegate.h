#pragma once

#include <QStyledItemDelegate>

// Paints the progress column: the row's selection, then a bar with the model's ratio
// (DownloadTableModel::ProgressRatioRole) and its label (Qt::DisplayRole) over a clear background, so
// the row's stripe shows through. The label uses the table's font, like the other columns.
class ProgressCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

#pragma once

#include <QStyledItemDelegate>

namespace ui {

// Paints the progress column: the row's selection, then a bar with the model's ratio
// (DownloadTableModel::ProgressRatioRole) and its label (Qt::DisplayRole) over a clear background, so
// the row's stripe shows through. The label is the application's font at 13 design points (Fonts.h).
class ProgressCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int labelPoints = 13;

    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont labelFont();

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace ui

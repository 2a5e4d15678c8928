/*
 * Paints a progress cell in two layers, first the style's item panel and then the shared progress
 * bar drawing, and sizes the cell so that its label fits. Each cell builds its look anew from the
 * model's roles, so nothing is kept between cells.
 */
#include "ui/ProgressCellDelegate.h"

#include "ui/DownloadTableModel.h"
#include "ui/Fonts.h"
#include "ui/ProgressBarView.h"

#include <QApplication>
#include <QPainter>

namespace ui {

namespace {

// Room around the bar so that neighbouring rows' bars do not touch.
constexpr int horizontalMargin = 4;
constexpr int verticalMargin = 3;

} // namespace

QFont ProgressCellDelegate::labelFont() {
    return designFont(labelPoints);
}

void ProgressCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const {
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The panel carries the selection background and has to come first, or it would cover the bar.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    ProgressBarLook look;
    look.text = index.data(Qt::DisplayRole).toString();
    look.font = labelFont();
    look.textColor = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // An index without a ratio gives 0, which draws the label with no filled part.
    look.progressValue = index.data(DownloadTableModel::ProgressRatioRole).toDouble();
    look.progressColor = NamedColors::ProgressColor;
    // With alpha 0 the background fill changes nothing, so the panel beneath remains visible.
    look.progressBackgroundColor = QColor::fromRgbF(0.5f, 0.0f, 0.0f, 0.0f);
    paintProgressBar(
        *painter,
        QRectF(option.rect.adjusted(horizontalMargin, verticalMargin, -horizontalMargin, -verticalMargin)),
        look);
}

QSize ProgressCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QFontMetrics metrics(labelFont());
    // A label 17 pixels high needs at least 17 + 6 + 4 = 27: the margins, then 2 pixels above and
    // below the text inside the bar.
    size.setHeight(std::max(size.height(), metrics.height() + 2 * verticalMargin + 4));
    size.setWidth(
        std::max(size.width(), metrics.horizontalAdvance(QStringLiteral("  100.0%")) + 2 * horizontalMargin));
    return size;
}

} // namespace ui

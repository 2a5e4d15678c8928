/*
 * Draws a labelled progress bar and presents it to screen readers. The setters change one
 * ProgressBarLook and schedule a repaint, and paintEvent() hands that look to paintProgressBar(),
 * a free function that works with any painter. The accessible class holds no state of its own: it
 * reads the label and value from the view when asked.
 */
#include "ui/ProgressBarView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ui {

// The painter may belong to a caller that goes on drawing with it, so its pen, brush, font and
// hints are restored at the end.
void paintProgressBar(QPainter &painter, const QRectF &bounds, const ProgressBarLook &look) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(bounds, look.progressBackgroundColor);

    QRectF filled = bounds.adjusted(1, 1, -1, -1);
    // With bounds 202 wide the inset leaves 200, and a value of 0.25 fills 50 of them. At zero
    // width the rounded path is skipped.
    filled.setWidth(filled.width() * std::clamp(look.progressValue, 0.0, 1.0));
    if (filled.width() > 0 && filled.height() > 0) {
        QPainterPath path;
        path.addRoundedRect(filled, 2.0, 2.0);
        painter.fillPath(path, look.progressColor);
    }

    if (look.borderWidth > 0) {
        // A pen is centred on its line, so the rectangle moves in by half the width to keep the
        // whole stroke inside the bounds.
        const double half = look.borderWidth / 2;
        painter.setPen(QPen(look.borderColor, look.borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(bounds.adjusted(half, half, -half, -half));
    }

    if (!look.text.isEmpty()) {
        painter.setFont(look.font);
        painter.setPen(look.textColor);
        painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, look.text);
    }
    painter.restore();
}

namespace {

// A screen reader reads the bar as a progress bar: its value in percent, and its label as the value text.
class ProgressBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressBarAccessible(ProgressBarView *bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    // Accessibility code reaches the value methods through this cast; without it the bar would
    // have a role and a text but no numeric value.
    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return bar()->labelText().trimmed();
        return QAccessibleWidget::text(kind);
    }
    QVariant currentValue() const override { return percent(bar()->progressValue()); }
    // The value is read-only for assistive tools; requests to change it are ignored.
    void setCurrentValue(const QVariant &) override {}
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.1; }

    static double percent(double value) { return 100.0 * std::clamp(value, 0.0, 1.0); }

private:
    ProgressBarView *bar() const { return static_cast<ProgressBarView *>(widget()); }
};

// Qt offers each installed factory the class name with its namespace. Returning nullptr for other
// classes leaves them to the remaining factories.
QAccessibleInterface *progressBarAccessible(const QString &className, QObject *object) {
    if (className == QLatin1String(ProgressBarView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new ProgressBarAccessible(static_cast<ProgressBarView *>(object));
    return nullptr;
}

} // namespace

ProgressBarView::ProgressBarView(QWidget *parent) : QWidget(parent) {
    // The static initialiser runs once, with the first bar built, so further bars do not install
    // the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(progressBarAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    m_look.font = font();
    m_look.textColor = palette().color(QPalette::Text);
    m_look.progressColor = defaultProgressColor;
    m_look.progressBackgroundColor = palette().color(QPalette::Base);
}

void ProgressBarView::setLabelText(const QString &text) {
    if (text == m_look.text)
        return;
    m_look.text = text;
    update();
}

void ProgressBarView::setLabelFont(const QFont &font) {
    m_look.font = font;
    // sizeHint() is computed from the label font, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void ProgressBarView::setProgressValue(double value) {
    if (value == m_look.progressValue)
        return;
    // The value is stored as given and clamped only where it is used: 1.3 stays 1.3 here, but is
    // drawn full and announced as 100.
    m_look.progressValue = value;
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, ProgressBarAccessible::percent(value));
        QAccessible::updateAccessibility(&event);
    }
}

void ProgressBarView::setProgressColor(const QColor &color) {
    m_look.progressColor = color;
    update();
}

void ProgressBarView::setProgressBackgroundColor(const QColor &color) {
    m_look.progressBackgroundColor = color;
    update();
}

void ProgressBarView::setBorder(double width, const QColor &color) {
    m_look.borderWidth = width;
    m_look.borderColor = color;
    update();
}

QSize ProgressBarView::sizeHint() const {
    const QFontMetrics metrics(m_look.font);
    return {200, metrics.height() + 10};
}

void ProgressBarView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintProgressBar(painter, rect(), m_look);
}

void ProgressBarView::changeEvent(QEvent *event) {
    // The text follows the palette (a dark theme, say); the colours the owner set stay.
    if (event->type() == QEvent::PaletteChange)
        m_look.textColor = palette().color(QPalette::Text);
    // The base class schedules the repaint for a palette change, so the new text colour must be in
    // place by then or soon after.
    QWidget::changeEvent(event);
}

} // namespace ui

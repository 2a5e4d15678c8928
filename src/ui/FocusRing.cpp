#include "ui/FocusRing.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

namespace {

constexpr int ringWidth = 2;
constexpr int ringOutset = 2; // outside the widget, clear of the style's own focus marks

} // namespace

FocusRing::FocusRing(QWidget *window) : QWidget(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    qApp->installEventFilter(this);
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window() != parentWidget())
            break;
        switch (static_cast<QFocusEvent *>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            m_keyboardMode = true;
            break;
        case Qt::MouseFocusReason:
            m_keyboardMode = false;
            break;
        default:
            break;
        }
        follow(widget);
        break;
    }
    case QEvent::MouseButtonPress:
        if (m_keyboardMode && qobject_cast<QWidget *>(watched) &&
            static_cast<QWidget *>(watched)->window() == parentWidget()) {
            m_keyboardMode = false;
            hide();
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        if (watched == m_target || watched == parentWidget())
            place();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::follow(QWidget *widget) {
    // The web page's focus lands on the view's inner widget: the ring goes round the whole view.
    while (widget->parentWidget() && widget->parentWidget()->focusProxy() == widget)
        widget = widget->parentWidget();
    m_target = widget;
    place();
}

void FocusRing::place() {
    if (!m_keyboardMode || !m_target || !m_target->isVisible()) {
        hide();
        return;
    }
    const int margin = ringOutset + ringWidth;
    const QRect area(m_target->mapTo(parentWidget(), QPoint(0, 0)), m_target->size());
    setGeometry(area.adjusted(-margin, -margin, margin, margin).intersected(parentWidget()->rect()));
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent *) {
    if (!m_target)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area(m_target->mapTo(parentWidget(), QPoint(0, 0)) - pos(), m_target->size());
    const double half = ringWidth / 2.0;
    const QRectF ring =
        QRectF(area).adjusted(-ringOutset - half, -ringOutset - half, ringOutset + half, ringOutset + half);
    painter.setPen(QPen(palette().color(QPalette::Highlight), ringWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ring, 3, 3);
}

/*
 * Draws a focus ring as a mouse-transparent child widget laid over its window. Focus changes
 * choose the target in follow(), and an application-wide event filter notes whether Tab or the
 * mouse was used last. Both lead to place(), which shows, moves or hides the ring, and
 * paintEvent() works out the target's position again for itself.
 */
#include "ui/FocusRing.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

namespace ui {

namespace {

constexpr int ringWidth = 2;
constexpr int ringOutset = 2; // outside the widget, clear of the style's own focus marks

} // namespace

FocusRing::FocusRing(QWidget *window) : QWidget(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // The filter sees every object's events, some of them inner objects of other libraries: it reads
    // only the events and compares the objects with its own, never calls them.
    qApp->installEventFilter(this);
    // A Tab press passes the filter before the focus moves, so the keyboard mode is already set
    // when follow() runs.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { follow(now); });
}

void FocusRing::addCompositeView(QWidget *view) {
    m_compositeViews.append(view);
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
            m_keyboardMode = true;
        break;
    }
    case QEvent::MouseButtonPress:
        m_keyboardMode = false;
        hide();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // place() moves the ring itself, which sends Move and Resize events through here again; as
        // the ring is neither of these two objects, that does not recurse.
        if (watched == m_target.data() || watched == parentWidget())
            place();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void FocusRing::follow(QWidget *focused) {
    QWidget *target = nullptr;
    for (const QPointer<QWidget> &view : std::as_const(m_compositeViews)) {
        if (view && (focused == view.data() || focused == view->focusProxy()))
            target = view;
    }
    // Focus in another window, such as a dialog, leaves no target, so place() hides the ring.
    if (!target && focused && focused->window() == parentWidget())
        target = focused;
    m_target = target;
    place();
}

void FocusRing::place() {
    if (!m_keyboardMode || !m_target || !m_target->isVisible()) {
        hide();
        return;
    }
    const int margin = ringOutset + ringWidth;
    const QRect area(m_target->mapTo(parentWidget(), QPoint(0, 0)), m_target->size());
    // The margin is 4: a target at (10, 10) puts the ring widget at (6, 6). At the window's edge
    // the rectangle is cut off.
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
    // Subtracting the actual pos() keeps the outline on the target even when place() cut the
    // rectangle. The pen's centre runs 3 pixels outside, so the stroke covers 2 to 4.
    const QRect area(m_target->mapTo(parentWidget(), QPoint(0, 0)) - pos(), m_target->size());
    const double half = ringWidth / 2.0;
    const QRectF ring =
        QRectF(area).adjusted(-ringOutset - half, -ringOutset - half, ringOutset + half, ringOutset + half);
    painter.setPen(QPen(palette().color(QPalette::Highlight), ringWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ring, 3, 3);
}

} // namespace ui

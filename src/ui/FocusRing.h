#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

namespace ui {

// A ring around the widget that has the keyboard focus in one window, drawn over everything, so the
// focus is always visible where the style draws none (a table without rows, the web page, drawn
// buttons). It appears when the focus moves by Tab and goes away when the user clicks, as keyboard
// focus marks do.
class FocusRing : public QWidget {
    Q_OBJECT
public:
    explicit FocusRing(QWidget *window);

    // A view whose focus goes to an inner widget of its own (the web page): the ring goes round the
    // whole view. Such inner widgets are only compared with, never called.
    void addCompositeView(QWidget *view);

    // The widget the ring is drawn around, or nullptr while it is hidden.
    QWidget *target() const { return isVisible() ? m_target.data() : nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow(QWidget *focused);
    void place();

    QList<QPointer<QWidget>> m_compositeViews;
    QPointer<QWidget> m_target;
    bool m_keyboardMode = false;
};

} // namespace ui

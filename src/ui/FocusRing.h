#pragma once

#include <QPointer>
#include <QWidget>

// A ring around the widget that has the keyboard focus in one window, drawn over everything, so the
// focus is always visible where the style draws none (a table without rows, the web page, drawn
// buttons). It appears when the focus moves by keyboard and goes away when the user clicks, as
// keyboard focus marks do.
class FocusRing : public QWidget {
    Q_OBJECT
public:
    explicit FocusRing(QWidget *window);

    // The widget the ring is drawn around, or nullptr while it is hidden.
    QWidget *target() const { return isVisible() ? m_target.data() : nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow(QWidget *widget);
    void place();

    QPointer<QWidget> m_target;
    bool m_keyboardMode = false;
};

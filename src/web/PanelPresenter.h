#pragma once

#include <QString>

class QWidget;

namespace web {

// Shows the page's JavaScript alert and confirm requests. The page waits until the call returns, so
// tests answer through their own presenter instead of a modal box.
class PanelPresenter {
public:
    virtual ~PanelPresenter() = default;

    // Which button a confirm panel's Return presses: "취소" before a step that cannot be undone.
    enum class DefaultButton { Ok, Cancel };

    // `messageText` is the panel's headline (empty on the main page); `informativeText` the page's message.
    virtual void alert(QWidget *parent, const QString &messageText, const QString &informativeText) = 0;
    // True exactly when the first button, "확인", closed the panel.
    virtual bool confirm(QWidget *parent, const QString &messageText, const QString &informativeText,
                         DefaultButton defaultButton) = 0;
};

// Modal message boxes with the information icon, named for a screen reader by their headline, or by
// what kind of panel they are when they have none.
class MessageBoxPanelPresenter : public PanelPresenter {
public:
    void alert(QWidget *parent, const QString &messageText, const QString &informativeText) override;
    bool confirm(QWidget *parent, const QString &messageText, const QString &informativeText,
                 DefaultButton defaultButton) override;
};

} // namespace web

#pragma once

#include <QMainWindow>

class QButtonGroup;
class QToolButton;
class QWebEngineProfile;

namespace engine {
class EngineContext;
}
namespace web {
class PanelPresenter;
}
namespace ui {
class FocusRing;
}

namespace app {

class MainTabViewController;

// The main window: the toolbar with the navigation segments and the tab buttons, the two tabs, the
// question before closing while downloading, and the end of the application when it closes.
class WindowController : public QMainWindow {
    Q_OBJECT
public:
    WindowController(engine::EngineContext &context, QWebEngineProfile *profile, web::PanelPresenter &panels,
                     QWidget *parent = nullptr);
    ~WindowController() override;

    MainTabViewController *tabs() const { return m_tabs; }
    // The back, reload and forward segments, in that order.
    QButtonGroup *webViewNavigationButton() const { return m_navigation; }

    void onSettingButtonPressed();

    // Ctrl+Q: ends the application without a question, leaving a running transfer to resume at the next
    // start. Only the window's close asks.
    QAction *quitAction() const { return m_quit; }
    // F5 and Ctrl+R: reload the page while the web tab is shown.
    QAction *reloadAction() const { return m_reload; }
    QToolButton *saveFolderButton() const { return m_folderButton; }
    ui::FocusRing *focusRing() const { return m_focusRing; }

    // The window's title: while the queue runs, its share received (whole percents) before the name.
    static QString windowTitleFor(bool running, double ratio);

    // `geometry` moved and shrunk as little as needed to lie within `available`.
    static QRect fittedGeometry(const QRect &geometry, const QRect &available);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildToolbar();
    void restoreLayout();
    // The window's size, the queue's columns and the tab shown, for the next start.
    void saveLayout();
    void fitToScreen();
    void chainFocus();
    void showSaveFolderTip(int tab);
    QToolButton *addToolButton(const QString &text, const QIcon &icon, const QString &tip);

    engine::EngineContext &m_context;
    QWebEngineProfile *m_profile;
    web::PanelPresenter &m_panels;
    MainTabViewController *m_tabs = nullptr;
    QButtonGroup *m_navigation = nullptr;
    QToolButton *m_homeButton = nullptr;
    QToolButton *m_downloadButton = nullptr;
    QToolButton *m_folderButton = nullptr;
    QList<QWidget *> m_toolbarOrder;
    QAction *m_quit = nullptr;
    QAction *m_reload = nullptr;
    ui::FocusRing *m_focusRing = nullptr;
    bool m_shown = false;
};

} // namespace app

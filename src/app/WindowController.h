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

    // Ctrl+Q: the window's close, with its question while downloading.
    QAction *quitAction() const { return m_quit; }
    QToolButton *saveFolderButton() const { return m_folderButton; }
    ui::FocusRing *focusRing() const { return m_focusRing; }

    // `geometry` moved and shrunk as little as needed to lie within `available`.
    static QRect fittedGeometry(const QRect &geometry, const QRect &available);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildToolbar();
    void restoreLayout();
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
    ui::FocusRing *m_focusRing = nullptr;
    bool m_shown = false;
};

} // namespace app

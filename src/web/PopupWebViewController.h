#pragma once

#include "protocol/ServiceEndpoints.h"

#include <QVariant>
#include <QWidget>

#include <memory>

class QWebEngineProfile;
class QWebEngineView;

namespace engine {
class OrderIntake;
}

namespace web {

class PanelPresenter;

// A window that the service's page opened: its own view and bridge on the opener's profile, titled after
// its page, sized once to the page's content, closed when the page closes itself. It is a window of its
// own but a child of `opener`, so it never outlives the view whose profile it uses.
class PopupWebViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int widthMargin = 30;
    // A page that measures tiny, or hides its size in a body of no height, still shows its buttons.
    static constexpr QSize minimumFrame{320, 240};

    // The window's frame for a page of this scroll size: 30 wider than the page, at least minimumFrame
    // and at most the screen's free area.
    static QSize frameSizeFor(int scrollWidth, int scrollHeight, const QSize &available);

    PopupWebViewController(engine::OrderIntake &intake, const protocol::ServiceEndpoints &endpoints,
                           QWebEngineProfile *profile, PanelPresenter *panels, QWidget *opener);
    ~PopupWebViewController() override;

    QWebEngineView *webview() const { return m_webview; }
    // True once the window has been sized to its page; it is never sized again.
    bool isFirstResize() const { return m_isFirstResize; }

private:
    void onLoadFinished(bool ok);
    void sizeToContent(const QVariant &scrollWidth, const QVariant &scrollHeight);
    QWidget *mainWindow() const;

    QWebEngineView *m_webview;
    bool m_isFirstResize = false;
    // False from the first line of the destructor on: the engine answers a page's pending scripts while
    // the page is destroyed, which is while this window is torn down and no part of it may be touched.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace web

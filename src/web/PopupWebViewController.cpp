/*
 * Hosts one page in a window of its own and fits that window to the page once. A successful load
 * starts two chained script queries, for the body's scroll width and then its height; a queued
 * call hands both answers to sizeToContent, which resizes the window and sets the flag that stops
 * further measuring. The window can be deleted while an answer is pending, so the script callbacks
 * check the shared alive flag and the queued call checks a QPointer. The page's title, close and
 * full-screen requests are carried over to the window.
 */
#include "web/PopupWebViewController.h"

#include "engine/DownloadTexts.h"
#include "web/WebBridge.h"

#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineView>

#include <cmath>
#include <limits>
#include <optional>

namespace web {

using engine::AlertTexts;
using engine::OrderIntake;
using protocol::ServiceEndpoints;

namespace {

// Reads a script's answer as a whole, non-negative int: 812 and 812.0 give 812, while 812.5, -1, a
// text or a missing value give nullopt.
std::optional<int> integerResult(const QVariant &value) {
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    const int type = value.metaType().id();
    if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong)
        return std::nullopt;
    // The upper limit leaves room for widthMargin, so that frameSizeFor can add its 30 to the
    // largest accepted width without overflowing int.
    if (!isNumber || !std::isfinite(number) || std::trunc(number) != number || number < 0 ||
        number > std::numeric_limits<int>::max() - PopupWebViewController::widthMargin)
        return std::nullopt;
    return static_cast<int>(number);
}

} // namespace

PopupWebViewController::PopupWebViewController(OrderIntake &intake, const ServiceEndpoints &endpoints,
                                               QWebEngineProfile *profile, PanelPresenter *panels,
                                               QWidget *opener)
    : QWidget(opener, Qt::Window), m_webview(new QWebEngineView(this)) {
    // Closing deletes the object, whether the user or the page closes it, so a plain pointer kept
    // elsewhere dangles afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    // The window-system title stays empty until the page has one.
    setWindowTitle(QString());

    auto *page = new BridgedWebPage(intake, endpoints, profile, panels,
                                    QString::fromUtf8(AlertTexts::webTitle), m_webview);
    m_webview->setPage(page);
    // Works on view->page(), so it has to follow setPage; before it, the settings and the agent
    // mark would go to the view's default page and profile.
    prepareWebView(m_webview);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_webview);

    connect(page, &QWebEnginePage::loadFinished, this, &PopupWebViewController::onLoadFinished);
    // The title bar shows the page's title, also when a script changes it after the load.
    connect(page, &QWebEnginePage::titleChanged, this, [this] {
        // Titles reported during a load are skipped; onLoadFinished sets the one that stands at
        // the end.
        if (m_webview->page()->isLoading())
            return;
        setWindowTitle(m_webview->title());
    });
    connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
    connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        request.accept();
        if (request.toggleOn())
            showFullScreen();
        else
            showNormal();
    });
}

PopupWebViewController::~PopupWebViewController() {
    *m_alive = false;
}

// Goes through the parent because window() on this widget, a window itself, would return this
// widget. Null without an opener, and then the popup is not sized.
QWidget *PopupWebViewController::mainWindow() const {
    return parentWidget() ? parentWidget()->window() : nullptr;
}

void PopupWebViewController::onLoadFinished(bool ok) {
    if (!ok)
        return;
    setWindowTitle(m_webview->title());

    const QWidget *main = mainWindow();
    // Only a completed sizing sets the flag, so after a return here for a full-screen main window,
    // the next successful load tries again.
    if (!main || main->isFullScreen() || m_isFirstResize)
        return;
    QPointer<PopupWebViewController> self(this);
    QWebEnginePage *page = m_webview->page();
    // The callbacks hold their own reference to the flag, so it can still be read after the window
    // is gone. The plain page pointer may be used only after that check.
    const std::shared_ptr<bool> alive = m_alive;
    page->runJavaScript(QStringLiteral("document.body.scrollWidth"),
                        [self, alive, page](const QVariant &width) {
                            if (!*alive)
                                return;
                            page->runJavaScript(QStringLiteral("document.body.scrollHeight"),
                                                [self, alive, width](const QVariant &height) {
                                                    if (!*alive)
                                                        return;
                                                    // Later, not inside the engine's callback: the window is
                                                    // resized from the event loop.
                                                    QMetaObject::invokeMethod(
                                                        self,
                                                        [self, width, height] {
                                                            if (self)
                                                                self->sizeToContent(width, height);
                                                        },
                                                        Qt::QueuedConnection);
                                                });
                        });
}

void PopupWebViewController::sizeToContent(const QVariant &scrollWidth, const QVariant &scrollHeight) {
    // A window hidden by now is left alone with the flag unset, as is one whose measurements are
    // unusable below, so a later load can still size it.
    if (!isVisible())
        return;
    const std::optional<int> width = integerResult(scrollWidth);
    const std::optional<int> height = integerResult(scrollHeight);
    if (!width || !height)
        return;
    m_isFirstResize = true;

    // The frame, title bar included, takes the page's size: the client area gets what the frame leaves.
    const QSize frameExtra = frameGeometry().size() - geometry().size();
    // Looked up again because the answers arrive later than the check in onLoadFinished.
    const QWidget *main = mainWindow();
    const QScreen *screen = main ? main->screen() : this->screen();
    // At the left of the top of the screen's free area, so no panel covers the window's title bar.
    const QRect available =
        screen ? screen->availableGeometry() : QRect(frameGeometry().topLeft(), QSize(1 << 20, 1 << 20));
    // For a page of 800 by 600 and a frame that adds 10 by 40, the frame becomes 830 by 600 and
    // the client area 820 by 560.
    resize(frameSizeFor(*width, *height, available.size()) - frameExtra);
    move(available.topLeft());
}

// The screen's limit is applied last and wins over the minimum. A page of 100 by 50 becomes 130 by
// 50, then 320 by 240; on a free area of 300 by 200 it ends as 300 by 200.
QSize PopupWebViewController::frameSizeFor(int scrollWidth, int scrollHeight, const QSize &available) {
    return QSize(scrollWidth + widthMargin, scrollHeight).expandedTo(minimumFrame).boundedTo(available);
}

} // namespace web

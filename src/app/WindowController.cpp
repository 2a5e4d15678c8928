/*
 * Builds the main window from a web tab, a queue tab and one toolbar, and wires their signals to
 * the title, the check marks and the question panels. The constructor creates the tabs first,
 * because the toolbar connects to them and reads which one is shown. Buttons pass through one
 * helper that records them, and that record later becomes the start of the Tab chain. Window
 * geometry, column state and the current tab are restored at the end of construction and stored on
 * both the quit command and an accepted close. The first show fits the window to its screen a
 * second time.
 */
#include "app/WindowController.h"

#include "app/MainTabViewController.h"
#include "engine/DownloadTexts.h"
#include "engine/EngineContext.h"
#include "ui/DownloadViewController.h"
#include "ui/FocusRing.h"
#include "ui/IconTheme.h"
#include "ui/SettingViewController.h"
#include "web/PanelPresenter.h"
#include "web/WebViewController.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QScreen>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

namespace app {

using engine::AlertTexts;
using engine::EngineContext;
using engine::SettingsStore;
using ui::DownloadViewController;
using ui::FocusRing;
using ui::SettingViewController;
using web::PanelPresenter;
using web::WebViewController;

namespace {

// Kept as UTF-8 bytes and converted where it is shown; %1 takes the path that could not be opened.
constexpr const char *openFailedText = "%1 을(를) 열 수 있는 프로그램을 찾지 못했습니다. 파일 관리자가 "
                                       "설치되어 있는지 확인하세요.";

const QString webTabFolderTip = QStringLiteral("기본 다운로드 폴더를 엽니다");
const QString queueTabFolderTip =
    QStringLiteral("선택한 항목이 있는 폴더를 엽니다 (선택이 없으면 기본 다운로드 폴더)");

} // namespace

// The order matters: buildToolbar() needs m_tabs, chainFocus() needs the buttons that
// buildToolbar() records, and restoreLayout() comes last so that a switch to the stored tab
// reaches the check marks and the folder tip through the connections already made.
WindowController::WindowController(EngineContext &context, QWebEngineProfile *profile, PanelPresenter &panels,
                                   QWidget *parent)
    : QMainWindow(parent), m_context(context), m_profile(profile), m_panels(panels) {
    setWindowTitle(QStringLiteral("TessarinX"));
    auto *web = new WebViewController(context.intake, context.service.endpoints(), profile, &panels);
    auto *downloads = new DownloadViewController(context.manager, context.intake);
    // Questions from the queue screen default to Cancel, while the question in closeEvent()
    // defaults to Ok.
    downloads->setConfirmation([this](const QString &question) {
        return m_panels.confirm(this, QString(), question, PanelPresenter::DefaultButton::Cancel);
    });
    m_tabs = new MainTabViewController(context.manager, context.service.endpoints(), web, downloads, this);
    setCentralWidget(m_tabs);
    connect(downloads, &DownloadViewController::queueProgressChanged, this,
            [this](bool running, double ratio) { setWindowTitle(windowTitleFor(running, ratio)); });
    connect(m_tabs, &MainTabViewController::desktopOpenFailed, this, [this](const QString &path) {
        m_panels.alert(this, QString(), QString::fromUtf8(openFailedText).arg(path));
    });
    buildToolbar();

    // Connected after buildToolbar(), which creates m_navigation; the lambda uses the group
    // without a null check.
    connect(web, &WebViewController::navigationStateChanged, this, [this](bool canGoBack, bool canGoForward) {
        m_navigation->button(MainTabViewController::Back)->setEnabled(canGoBack);
        m_navigation->button(MainTabViewController::Forward)->setEnabled(canGoForward);
    });
    connect(web, &WebViewController::fullScreenRequested, this, [this](bool on) {
        // The search is recursive, so a toolbar nested inside a tab is hidden and shown along with
        // the main one.
        for (QToolBar *bar : findChildren<QToolBar *>())
            bar->setVisible(!on);
        on ? showFullScreen() : showNormal();
    });

    // Only the window's close asks about a running transfer. The quit command ends the application at
    // once and leaves the transfer as it is: the item is stored as transferring, so the next start
    // finds it waiting and resumes it.
    m_quit = new QAction(QStringLiteral("끝내기"), this);
    m_quit->setShortcut(QKeySequence::Quit);
    // Works from the application's other windows too, not just this one.
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_quit, &QAction::triggered, this, [this] {
        // This way out skips closeEvent(), so the layout has to be stored here as well.
        saveLayout();
        // Not quit(): that closes every window first, and the main window's close asks.
        QCoreApplication::exit(0);
    });
    // The action sits in no menu or toolbar; belonging to the window is what makes its shortcut
    // work.
    addAction(m_quit);

    m_reload = new QAction(QStringLiteral("새로 고침"), this);
    m_reload->setShortcuts({QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)});
    m_reload->setShortcutContext(Qt::WindowShortcut);
    connect(m_reload, &QAction::triggered, this, [this] {
        // With the queue shown the keys do nothing, so a hidden page is not reloaded. Otherwise
        // they take the same path as the toolbar's reload button.
        if (m_tabs->currentIndex() == MainTabViewController::webTab)
            m_tabs->onNavigationButtonPressed(MainTabViewController::Reload);
    });
    addAction(m_reload);

    web->mainWebview()->setAccessibleName(QStringLiteral("서비스 웹 페이지"));
    web->mainWebview()->setAccessibleDescription(QStringLiteral("로그인하고 받을 파일을 고르는 서비스 화면"));
    chainFocus();
    m_focusRing = new FocusRing(this);
    m_focusRing->addCompositeView(web->mainWebview());
    restoreLayout();
}

WindowController::~WindowController() = default;

// Rounds down, so 100% appears only once the ratio reaches 1: 0.999 gives 99%. Ratios outside 0 to
// 1 are clamped first, so 1.2 also gives 100%.
QString WindowController::windowTitleFor(bool running, double ratio) {
    if (!running)
        return QStringLiteral("TessarinX");
    // The share first: a taskbar that shortens the title keeps it.
    return QStringLiteral("%1% — TessarinX")
        .arg(static_cast<int>(std::floor(std::clamp(ratio, 0.0, 1.0) * 100)));
}

// Falls back to 1200 by 800 when no geometry is stored or Qt rejects the stored bytes. Stored
// columns are applied only when present, and the tab is switched only for the queue; with any
// other stored value the tabs stay as they were built.
void WindowController::restoreLayout() {
    const QByteArray geometry = m_context.settings.layout(SettingsStore::windowGeometryKey);
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        resize(1200, 800);
    fitToScreen();
    const QByteArray columns = m_context.settings.layout(SettingsStore::queueColumnsKey);
    if (!columns.isEmpty())
        m_tabs->downloadViewController()->restoreColumnState(columns);
    if (m_context.settings.windowTab() == MainTabViewController::downloadTab)
        m_tabs->onGoDownloadButtonPressed();
}

// Writes under the same keys that restoreLayout() reads, so a key has to change in both places.
void WindowController::saveLayout() {
    m_context.settings.setLayout(SettingsStore::windowGeometryKey, saveGeometry());
    m_context.settings.setLayout(SettingsStore::queueColumnsKey,
                                 m_tabs->downloadViewController()->columnState());
    m_context.settings.setWindowTab(m_tabs->currentIndex());
}

// Shrinks first, then moves. Once the size fits, pulling one edge inside cannot push the opposite
// edge out. With 1920x1040 available at (0, 0), a 1200x800 window at x = 1500 has its right edge
// at 2699; moving that edge to 1919 puts the left one at 720.
QRect WindowController::fittedGeometry(const QRect &geometry, const QRect &available) {
    QRect fitted(geometry.topLeft(), geometry.size().boundedTo(available.size()));
    if (fitted.right() > available.right())
        fitted.moveRight(available.right());
    if (fitted.bottom() > available.bottom())
        fitted.moveBottom(available.bottom());
    if (fitted.left() < available.left())
        fitted.moveLeft(available.left());
    if (fitted.top() < available.top())
        fitted.moveTop(available.top());
    return fitted;
}

void WindowController::fitToScreen() {
    // A window saved on a larger screen, or at a smaller scale, would open partly out of reach.
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // A maximized or full-screen window gets its size from the window system, so it is left alone.
    if (!screen || isMaximized() || isFullScreen())
        return;
    // What the title bar and borders add to the content size; it can still be zero before the
    // window is shown.
    const QSize frame = frameGeometry().size() - geometry().size();
    const QRect available = screen->availableGeometry();
    // Despite its name this rectangle includes the frame, so that the title bar is kept on the
    // screen too. A 1200x800 content with a 2x30 frame is 1202x830 outside; on 1280x800 that
    // shrinks to 1202x800, and the content becomes 1200x770.
    const QRect client =
        fittedGeometry(QRect(frameGeometry().topLeft(), geometry().size() + frame), available);
    const QSize size = client.size() - frame;
    if (size != geometry().size())
        resize(size);
    // move() places the frame's corner, not the content's, so the comparison uses frameGeometry().
    if (client.topLeft() != frameGeometry().topLeft())
        move(client.topLeft());
}

void WindowController::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Once shown, the frame around the window is known: fit again with it.
    if (!m_shown) {
        // Set once and never cleared, so hiding and showing the window later keeps the place the
        // user gave it.
        m_shown = true;
        fitToScreen();
    }
}

void WindowController::chainFocus() {
    // Toolbar first, in its visual order, then the page or the queue, whichever is shown: widgets of
    // the hidden tab are skipped by Tab.
    QList<QWidget *> order = m_toolbarOrder;
    order.append(m_tabs->webViewController()->mainWebview());
    order.append(m_tabs->downloadViewController()->focusOrder());
    // Links neighbours from front to back, each call continuing from the widget placed by the one
    // before.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Runs on each tab change with the new index. The tip is copied to the accessible description
// because addToolButton() set that only once, from the first tip.
void WindowController::showSaveFolderTip(int tab) {
    m_folderButton->setToolTip(tab == MainTabViewController::downloadTab ? queueTabFolderTip
                                                                         : webTabFolderTip);
    m_folderButton->setAccessibleDescription(m_folderButton->toolTip());
}

// Creates a button without a parent; the caller must add it to the toolbar, which takes ownership.
// Calls must follow the visual order, since m_toolbarOrder feeds chainFocus(). Without text, the
// tip becomes the accessible name; without an icon, only the text is drawn.
QToolButton *WindowController::addToolButton(const QString &text, const QIcon &icon, const QString &tip) {
    auto *button = new QToolButton;
    button->setText(text);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setToolButtonStyle(icon.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setAccessibleName(text.isEmpty() ? tip : text);
    if (!text.isEmpty() && tip != text)
        button->setAccessibleDescription(tip);
    // Reachable with Tab, but a mouse click leaves the keyboard focus where it was, for example in
    // the page.
    button->setFocusPolicy(Qt::TabFocus);
    m_toolbarOrder.append(button);
    return button;
}

void WindowController::buildToolbar() {
    QToolBar *bar = addToolBar(QStringLiteral("탐색"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setIconSize(QSize(18, 18));

    // Back, reload and forward; back and forward stay off until the page's history allows them.
    m_navigation = new QButtonGroup(this);
    // The position in this array becomes the button's id, so the order must match the values of
    // Back, Reload and Forward in MainTabViewController.
    const struct {
        QStyle::StandardPixmap icon;
        const char *name;
        const char *description;
    } segments[] = {
        {QStyle::SP_ArrowBack, "뒤로", "이전 페이지로 갑니다"},
        {QStyle::SP_BrowserReload, "새로 고침", "페이지를 다시 읽습니다"},
        {QStyle::SP_ArrowForward, "앞으로", "다음 페이지로 갑니다"},
    };
    for (int segment = 0; segment < 3; ++segment) {
        QToolButton *button = addToolButton(
            QString(),
            ui::paletteIcon(style()->standardIcon(segments[segment].icon), palette(), QSize(18, 18)),
            QString::fromUtf8(segments[segment].name));
        // Replaces the text-beside-icon style that addToolButton() chose, as these buttons carry
        // no text.
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAccessibleDescription(QString::fromUtf8(segments[segment].description));
        m_navigation->addButton(button, segment);
        bar->addWidget(button);
    }
    m_navigation->button(MainTabViewController::Back)->setEnabled(false);
    m_navigation->button(MainTabViewController::Forward)->setEnabled(false);
    connect(m_navigation, &QButtonGroup::idClicked, m_tabs,
            &MainTabViewController::onNavigationButtonPressed);
    bar->addSeparator();

    m_homeButton = addToolButton(QStringLiteral("홈"), style()->standardIcon(QStyle::SP_DirHomeIcon),
                                 QStringLiteral("서비스 첫 화면"));
    m_downloadButton = addToolButton(QStringLiteral("다운로드"), style()->standardIcon(QStyle::SP_ArrowDown),
                                     QStringLiteral("다운로드 목록"));
    for (QToolButton *tab : {m_homeButton, m_downloadButton}) {
        tab->setCheckable(true);
        bar->addWidget(tab);
    }
    // The shown tab's button is the one checked. A screen reader toggles the buttons rather than
    // clicks them, so a toggle switches the tab, and the check marks then follow the tab again.
    auto showCurrentTab = [this](int index) {
        // Without the blockers, setChecked() would emit toggled, whose handlers switch tabs and
        // call this again.
        const QSignalBlocker home(m_homeButton), download(m_downloadButton);
        m_homeButton->setChecked(index == MainTabViewController::webTab);
        m_downloadButton->setChecked(index == MainTabViewController::downloadTab);
    };
    // Fires on unchecking as well: pressing Home while it is checked turns it off, runs the home
    // action, and the explicit call checks it again. currentChanged alone would not do that,
    // because the tab has not changed.
    connect(m_homeButton, &QToolButton::toggled, this, [this, showCurrentTab] {
        m_tabs->onGoHomeButtonPressed();
        showCurrentTab(m_tabs->currentIndex());
    });
    connect(m_downloadButton, &QToolButton::toggled, this, [this, showCurrentTab] {
        m_tabs->onGoDownloadButtonPressed();
        showCurrentTab(m_tabs->currentIndex());
    });
    // Covers tab changes that did not start at these two buttons, such as the one in
    // restoreLayout().
    connect(m_tabs, &QStackedWidget::currentChanged, this, showCurrentTab);
    showCurrentTab(m_tabs->currentIndex());

    QToolButton *top100 = addToolButton(QStringLiteral("Top 100"), QIcon(), QStringLiteral("인기 자료"));
    QToolButton *zzim = addToolButton(QStringLiteral("찜 목록"), QIcon(), QStringLiteral("찜한 자료"));
    bar->addWidget(top100);
    bar->addWidget(zzim);
    connect(top100, &QToolButton::clicked, m_tabs, &MainTabViewController::onGoTop100ButtonPressed);
    connect(zzim, &QToolButton::clicked, m_tabs, &MainTabViewController::onGoZzimFileButtonPressed);

    auto *spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    QToolButton *folder = addToolButton(QStringLiteral("저장 폴더"),
                                        style()->standardIcon(QStyle::SP_DirOpenIcon), webTabFolderTip);
    // Must be set before showSaveFolderTip() runs below, which uses the pointer unchecked.
    m_folderButton = folder;
    connect(m_tabs, &QStackedWidget::currentChanged, this, &WindowController::showSaveFolderTip);
    showSaveFolderTip(m_tabs->currentIndex());
    QToolButton *settings =
        addToolButton(QStringLiteral("설정"), style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                      QStringLiteral("다운로드 폴더, 빠른 다운로드, 웹 캐시"));
    bar->addWidget(folder);
    bar->addWidget(settings);
    connect(folder, &QToolButton::clicked, m_tabs, &MainTabViewController::onOpenSaveDirectory);
    connect(settings, &QToolButton::clicked, this, &WindowController::onSettingButtonPressed);
}

void WindowController::onSettingButtonPressed() {
    // A new sheet for every opening, window-modal over this window.
    QWebEngineProfile *profile = m_profile;
    // The callback holds a copy of the profile pointer and so does not depend on this window.
    auto *sheet = new SettingViewController(
        m_context.manager, [profile] { profile->clearHttpCache(); }, this);
    // Otherwise each closed sheet would stay as a child of this window until the window itself is
    // destroyed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

// An idle queue closes without a question. Declining ignores the event and returns before anything
// is stopped or stored; accepting stops the transfer first, then stores the layout.
void WindowController::closeEvent(QCloseEvent *event) {
    if (m_context.manager.isDownloading()) {
        if (!m_panels.confirm(this, QString(), QString::fromUtf8(AlertTexts::closeWhileDownloading),
                              PanelPresenter::DefaultButton::Ok)) {
            event->ignore();
            return;
        }
        m_context.manager.stopCurrentDownload();
    }
    saveLayout();
    event->accept();
    // Closing the main window ends the application, pop-up windows included.
    QCoreApplication::quit();
}

} // namespace app

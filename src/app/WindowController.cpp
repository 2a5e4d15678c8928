#include "app/WindowController.h"

#include "app/MainTabViewController.h"
#include "engine/EngineContext.h"
#include "ui/DownloadViewController.h"
#include "ui/SettingViewController.h"
#include "web/PanelPresenter.h"
#include "web/WebViewController.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QWebEngineProfile>

namespace {

constexpr const char *geometryKey = "window_geometry";

} // namespace

WindowController::WindowController(EngineContext &context, QWebEngineProfile *profile, PanelPresenter &panels,
                                   QWidget *parent)
    : QMainWindow(parent), m_context(context), m_profile(profile), m_panels(panels) {
    setWindowTitle(QStringLiteral("TessarinX"));
    auto *web = new WebViewController(context.manager, context.service.endpoints(), profile, &panels);
    auto *downloads = new DownloadViewController(context.manager);
    m_tabs = new MainTabViewController(context.manager, context.service.endpoints(), web, downloads, this);
    setCentralWidget(m_tabs);
    buildToolbar();

    connect(web, &WebViewController::navigationStateChanged, this, [this](bool canGoBack, bool canGoForward) {
        m_navigation->button(MainTabViewController::Back)->setEnabled(canGoBack);
        m_navigation->button(MainTabViewController::Forward)->setEnabled(canGoForward);
    });
    connect(web, &WebViewController::fullScreenRequested, this, [this](bool on) {
        for (QToolBar *bar : findChildren<QToolBar *>())
            bar->setVisible(!on);
        on ? showFullScreen() : showNormal();
    });

    // The quit command ends the application at once, without the question the window's close asks; the
    // queue is saved on the way out and a running item comes back waiting.
    auto *quit = new QAction(QStringLiteral("끝내기"), this);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    addAction(quit);

    const QByteArray geometry = QByteArray::fromBase64(
        context.settings.value(QLatin1String(geometryKey)).toString().toLatin1());
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        resize(1200, 800);
}

WindowController::~WindowController() = default;

QToolButton *WindowController::addToolButton(const QString &text, const QIcon &icon, const QString &tip) {
    auto *button = new QToolButton;
    button->setText(text);
    button->setIcon(icon);
    button->setToolTip(tip);
    button->setToolButtonStyle(icon.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

void WindowController::buildToolbar() {
    QToolBar *bar = addToolBar(QStringLiteral("탐색"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setIconSize(QSize(18, 18));

    // Back, reload and forward; back and forward stay off until the page's history allows them.
    m_navigation = new QButtonGroup(this);
    const std::pair<QStyle::StandardPixmap, const char *> segments[] = {
        {QStyle::SP_ArrowBack, "뒤로"}, {QStyle::SP_BrowserReload, "새로 고침"}, {QStyle::SP_ArrowForward, "앞으로"}};
    for (int segment = 0; segment < 3; ++segment) {
        QToolButton *button =
            addToolButton(QString(), style()->standardIcon(segments[segment].first),
                          QString::fromUtf8(segments[segment].second));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        m_navigation->addButton(button, segment);
        bar->addWidget(button);
    }
    m_navigation->button(MainTabViewController::Back)->setEnabled(false);
    m_navigation->button(MainTabViewController::Forward)->setEnabled(false);
    connect(m_navigation, &QButtonGroup::idClicked, m_tabs, &MainTabViewController::onNavigationButtonPressed);
    bar->addSeparator();

    m_homeButton = addToolButton(QStringLiteral("홈"), style()->standardIcon(QStyle::SP_DirHomeIcon),
                                 QStringLiteral("서비스 첫 화면"));
    m_downloadButton = addToolButton(QStringLiteral("다운로드"), style()->standardIcon(QStyle::SP_ArrowDown),
                                     QStringLiteral("다운로드 목록"));
    for (QToolButton *tab : {m_homeButton, m_downloadButton}) {
        tab->setCheckable(true);
        bar->addWidget(tab);
    }
    connect(m_homeButton, &QToolButton::clicked, m_tabs, &MainTabViewController::onGoHomeButtonPressed);
    connect(m_downloadButton, &QToolButton::clicked, m_tabs, &MainTabViewController::onGoDownloadButtonPressed);
    auto showCurrentTab = [this](int index) {
        m_homeButton->setChecked(index == MainTabViewController::webTab);
        m_downloadButton->setChecked(index == MainTabViewController::downloadTab);
    };
    connect(m_tabs, &QTabWidget::currentChanged, this, showCurrentTab);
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

    QToolButton *folder = addToolButton(QStringLiteral("저장 폴더"), style()->standardIcon(QStyle::SP_DirOpenIcon),
                                        QStringLiteral("다운로드 폴더 열기"));
    QToolButton *settings = addToolButton(QStringLiteral("설정"),
                                          style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                          QStringLiteral("설정"));
    bar->addWidget(folder);
    bar->addWidget(settings);
    connect(folder, &QToolButton::clicked, m_tabs, &MainTabViewController::onOpenSaveDirectory);
    connect(settings, &QToolButton::clicked, this, &WindowController::onSettingButtonPressed);
}

void WindowController::onSettingButtonPressed() {
    // A new sheet for every opening, window-modal over this window.
    QWebEngineProfile *profile = m_profile;
    auto *sheet = new SettingViewController(
        m_context.manager, [profile] { profile->clearHttpCache(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void WindowController::closeEvent(QCloseEvent *event) {
    if (m_context.manager.isDownloading()) {
        if (!m_panels.confirm(this, QString(), QString::fromUtf8(closeWhileDownloadingText))) {
            event->ignore();
            return;
        }
        m_context.manager.stopCurrentDownload();
    }
    m_context.settings.setValue(QLatin1String(geometryKey), QString::fromLatin1(saveGeometry().toBase64()));
    event->accept();
    // Closing the main window ends the application, pop-up windows included.
    QCoreApplication::quit();
}

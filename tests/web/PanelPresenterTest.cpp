/*
 * Opens real message boxes and answers them from inside their own modal loop. pressOnPanel()
 * queues a timer before the blocking call; once the box runs its event loop, the timer notes what
 * the box shows and presses a key that ends it. The timer must therefore be queued first and the
 * panel opened second.
 */
#include "web/PanelPresenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using web::MessageBoxPanelPresenter;
using web::PanelPresenter;

namespace {

// What the shown panel offered, read while it waits for its answer.
struct Shown {
    QString accessibleName;
    QString defaultButton;
};

// Presses `key` on the modal panel as soon as the event loop runs inside it, noting what it showed.
void pressOnPanel(Qt::Key key, Shown &shown) {
    // The timer fires later and writes through a reference, so the caller's Shown has to live
    // until the panel has returned.
    QTimer::singleShot(0, [&shown, key] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown.accessibleName = box->accessibleName();
        // A box without a default button yields an empty text, which then fails the comparison
        // instead of crashing.
        shown.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        QTest::keyClick(box, key);
    });
}

// Return gives the default button's answer: true for Ok, false for Cancel. Escape gives false even
// where Ok is the default. An empty headline is replaced by a general accessible name, while a
// given one is used as it stands.
TEST(MessageBoxPanels, ReturnTakesTheDefaultAnswerAndAStepThatCannotBeUndoneDefaultsToCancel) {
    const struct {
        const char *name;
        QString headline;
        PanelPresenter::DefaultButton defaultButton;
        Qt::Key key;
        bool answer;
        QString defaultText;
        QString accessibleName;
    } cases[] = {
        {"plain question, Return", QString(), PanelPresenter::DefaultButton::Ok, Qt::Key_Return, true,
         QStringLiteral("확인"), QStringLiteral("확인 요청")},
        {"destructive question, Return", QString(), PanelPresenter::DefaultButton::Cancel, Qt::Key_Return,
         false, QStringLiteral("취소"), QStringLiteral("확인 요청")},
        {"plain question, Escape", QStringLiteral("웹알림"), PanelPresenter::DefaultButton::Ok,
         Qt::Key_Escape, false, QStringLiteral("확인"), QStringLiteral("웹알림")},
    };
    MessageBoxPanelPresenter panels;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        pressOnPanel(c.key, shown);
        EXPECT_EQ(panels.confirm(nullptr, c.headline, QStringLiteral("계속할까요?"), c.defaultButton),
                  c.answer);
        EXPECT_EQ(shown.defaultButton, c.defaultText);
        EXPECT_EQ(shown.accessibleName, c.accessibleName);
    }
}

TEST(MessageBoxPanels, AlertWithoutHeadlineIsNamedAsAnAlert) {
    Shown shown;
    pressOnPanel(Qt::Key_Return, shown);
    MessageBoxPanelPresenter().alert(nullptr, QString(), QStringLiteral("다운로드가 완료되었습니다."));
    EXPECT_EQ(shown.accessibleName, QStringLiteral("알림"));
}

} // namespace

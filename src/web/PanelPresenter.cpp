/*
 * Shows a page's alerts and confirms as modal Qt message boxes. Both calls build their box through
 * one helper, add their own buttons and block in exec() until the user has answered.
 */
#include "web/PanelPresenter.h"

#include "engine/DownloadTexts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace web {

using engine::AlertTexts;

namespace {

// What a screen reader calls a question that has no headline.
const QString questionName = QStringLiteral("확인 요청");

// The caller adds the buttons and runs the box. The unique_ptr deletes it when that call ends, so
// answered boxes do not pile up as children of a long-lived parent window.
std::unique_ptr<QMessageBox> panel(QWidget *parent, const QString &messageText,
                                   const QString &informativeText, const QString &kindName) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setAccessibleName(messageText.isEmpty() ? kindName : messageText);
    box->setAccessibleDescription(informativeText);
    box->setIcon(QMessageBox::Information);
    box->setText(messageText);
    box->setInformativeText(informativeText);
    // Left to itself the box wraps a short sentence after a word or two.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setMinimumWidth(280);
    return box;
}

} // namespace

void MessageBoxPanelPresenter::alert(QWidget *parent, const QString &messageText,
                                     const QString &informativeText) {
    const auto box = panel(parent, messageText, informativeText, QString::fromUtf8(AlertTexts::title));
    box->addButton(QString::fromUtf8(AlertTexts::ok), QMessageBox::AcceptRole);
    box->exec();
}

bool MessageBoxPanelPresenter::confirm(QWidget *parent, const QString &messageText,
                                       const QString &informativeText, DefaultButton defaultButton) {
    const auto box = panel(parent, messageText, informativeText, questionName);
    QPushButton *ok = box->addButton(QString::fromUtf8(AlertTexts::ok), QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(QString::fromUtf8(AlertTexts::cancel), QMessageBox::RejectRole);
    box->setDefaultButton(defaultButton == DefaultButton::Cancel ? cancel : ok);
    // Escape and the box's close control count as this button, so confirm() returns false for them
    // whichever button is the default.
    box->setEscapeButton(cancel);
    box->exec();
    // With buttons added by hand, exec()'s return value does not name the button reliably, so the
    // clicked button is compared by pointer.
    return box->clickedButton() == ok;
}

} // namespace web

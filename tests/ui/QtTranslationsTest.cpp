#include "ui/QtTranslations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <gtest/gtest.h>

using ui::installQtTranslations;

namespace {

// Qt's own buttons speak the user's language where Qt has it, and Korean otherwise: English and the
// plain C locale of a bare session get Korean, the client's language.
TEST(QtTranslations, FollowTheLocaleWithKoreanAsDefault) {
    const struct {
        const char *locale;
        QLocale::Language loaded;
        const char *cancel;
    } cases[] = {
        {"C", QLocale::Korean, "취소"},
        {"de_DE", QLocale::German, "Abbrechen"},
        {"en_US", QLocale::Korean, "취소"},
        {"ko_KR", QLocale::Korean, "취소"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(installQtTranslations(*qApp, QLocale(QLatin1String(c.locale))), c.loaded) << c.locale;
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')),
                  QString::fromUtf8(c.cancel))
            << c.locale;
    }
}

} // namespace

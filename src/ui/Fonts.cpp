/*
 * Chooses the application font by trying families in a fixed order, and derives fixed-size fonts
 * from it. designFont() starts from the application font at each call, so fonts made before
 * applyKoreanFont() keep the earlier family.
 */
#include "ui/Fonts.h"

#include <QApplication>
#include <QFontDatabase>

namespace ui {

QString applyKoreanFont(QApplication &app) {
    QFont font = QApplication::font();
    const auto hasKorean = [](const QString &family) {
        return QFontDatabase::writingSystems(family).contains(QFontDatabase::Korean);
    };
    for (const QString &designed :
         {QStringLiteral("Apple SD Gothic Neo"), QStringLiteral("AppleSDGothicNeo")}) {
        if (QFontDatabase::hasFamily(designed)) {
            font.setFamilies({designed});
            app.setFont(font);
            return designed;
        }
    }
    // The desktop font is already in force, so it is reported without being set again.
    if (hasKorean(font.family()))
        return font.family();
    const QString nanum = QStringLiteral("NanumGothic");
    if (QFontDatabase::hasFamily(nanum)) {
        font.setFamilies({nanum});
        // Hinted at small sizes its full stop looks like a comma, which misreads "45.0MB".
        font.setHintingPreference(QFont::PreferNoHinting);
        app.setFont(font);
        return nanum;
    }
    // Without any of these the desktop font stays, Korean glyphs or not.
    return font.family();
}

QFont designFont(int designPoints) {
    QFont font = QApplication::font();
    font.setPixelSize(designPoints);
    return font;
}

} // namespace ui

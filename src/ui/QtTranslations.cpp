#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui {

QLocale::Language installQtTranslations(QCoreApplication &app, const QLocale &locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto *translator = new QTranslator(&app);
    // English is Qt's own language: its texts need no file, and a Korean client shows Korean then.
    if (locale.language() != QLocale::English && locale.language() != QLocale::C &&
        translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) &&
        QCoreApplication::installTranslator(translator))
        return locale.language();
    if (translator->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"),
                         QStringLiteral("_"), folder) &&
        QCoreApplication::installTranslator(translator))
        return QLocale::Korean;
    delete translator;
    return QLocale::AnyLanguage;
}

} // namespace ui

#pragma once

#include <QLocale>

class QCoreApplication;

namespace ui {

// Loads Qt's own translations (standard buttons, the folder chooser) for `locale`, or Korean when Qt
// has none for it: the service and every text of the client are Korean. Returns the language loaded,
// or QLocale::AnyLanguage when not even the Korean file is installed.
QLocale::Language installQtTranslations(QCoreApplication &app, const QLocale &locale = QLocale::system());

} // namespace ui

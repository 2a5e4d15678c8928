#pragma once

#include <QFont>
#include <QString>

class QApplication;

namespace ui {

// Makes the application font one that has Korean glyphs: the family the screens were designed with
// when it is installed, else the desktop font when it covers Korean, else NanumGothic. The point size
// is kept. Returns the family in use.
QString applyKoreanFont(QApplication &app);

// The application's font at a size the screens were designed with. Those sizes are points of a
// desktop where one point is one device-independent pixel, so the font takes them as pixels: the
// progress labels keep their proportion to the rest of the window at any screen resolution.
QFont designFont(int designPoints);

} // namespace ui

#pragma once

#include <QString>

class QApplication;

// Makes the application font one that has Korean glyphs: the family the screens were designed with
// when it is installed, else the desktop font when it covers Korean, else NanumGothic. The point size
// is kept. Returns the family in use.
QString applyKoreanFont(QApplication &app);

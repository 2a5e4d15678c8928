/*
 * Recolours icons from the palette, and fills in the icon theme settings that the platform left
 * empty.
 */
#include "ui/IconTheme.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStandardPaths>

namespace ui {

QIcon paletteIcon(const QIcon &source, const QPalette &palette, const QSize &size) {
    QIcon icon;
    const struct {
        QIcon::Mode mode;
        QColor color;
        qreal opacity;
    } modes[] = {
        {QIcon::Normal, palette.color(QPalette::Active, QPalette::ButtonText), 1.0},
        {QIcon::Disabled, palette.color(QPalette::Disabled, QPalette::ButtonText), 0.45},
    };
    // Sharp on screens of scale 1 and 2.
    for (const qreal scale : {1.0, 2.0}) {
        // The pixmap can come back smaller than asked for, so the tinted copy takes its size and
        // ratio from the shape.
        const QPixmap shape = source.pixmap(size, scale);
        for (const auto &m : modes) {
            QPixmap tinted(shape.size());
            tinted.setDevicePixelRatio(shape.devicePixelRatio());
            tinted.fill(Qt::transparent);
            QPainter painter(&tinted);
            painter.setOpacity(m.opacity);
            painter.drawPixmap(0, 0, shape);
            painter.setOpacity(1.0);
            // SourceIn keeps the alpha already painted and replaces only the colour. The opacity
            // therefore goes into the shape first and is back at 1.0 for the fill: an opaque pixel
            // of the disabled icon ends at alpha 0.45.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRect(QPoint(0, 0), tinted.size()), m.color);
            painter.end();
            icon.addPixmap(tinted, m.mode);
        }
    }
    return icon;
}

void applyIconThemeFallback() {
    QStringList searchPaths = QIcon::themeSearchPaths();
    const QStringList dataIcons = QStandardPaths::locateAll(
        QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory);
    for (const QString &folder : dataIcons) {
        if (!searchPaths.contains(folder))
            searchPaths.append(folder);
    }
    QIcon::setThemeSearchPaths(searchPaths);
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("hicolor"));

    const QString fallback = QIcon::fallbackThemeName();
    // A fallback other than hicolor was chosen by the platform and is kept.
    if (!fallback.isEmpty() && fallback != QLatin1String("hicolor"))
        return;
    // The theme is the outer loop, so Adwaita in the last folder still wins over breeze in the
    // first. When neither has an index.theme, the fallback stays as it was.
    for (const QString &theme : {QStringLiteral("Adwaita"), QStringLiteral("breeze")}) {
        for (const QString &root : searchPaths) {
            if (QFileInfo::exists(QDir(root).filePath(theme + QStringLiteral("/index.theme")))) {
                QIcon::setFallbackThemeName(theme);
                return;
            }
        }
    }
}

} // namespace ui

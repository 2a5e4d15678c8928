#pragma once

class QIcon;
class QPalette;
class QSize;

namespace ui {

// `source`'s shape in the palette's button text colour, and in its disabled text colour, faded, for the
// disabled state: theme icons that are drawn grey look the same either way otherwise.
QIcon paletteIcon(const QIcon &source, const QPalette &palette, const QSize &size);

// Gives file-type icons a theme to come from where the platform names none or only the bare base
// theme (a plain window manager, the offscreen platform): the freedesktop icon folders are searched,
// "hicolor" stands in for a missing theme, and the first installed of Adwaita and Breeze becomes the
// fallback theme. A desktop's own theme still comes first.
void applyIconThemeFallback();

} // namespace ui

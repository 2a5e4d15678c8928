#pragma once

#include <QString>

namespace ui {

// Hands a file or a folder to the desktop: the file opens with its default application, the folder in
// the file browser. Tests put a recorder in its place.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    virtual void openFile(const QString &path) = 0;
    virtual void openDirectory(const QString &path) = 0;

    // The desktop's own (QDesktopServices); its results are ignored.
    static DesktopOpener &system();
};

} // namespace ui

#include "ui/DesktopOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace ui {

namespace {

class SystemDesktopOpener final : public DesktopOpener {
public:
    void openFile(const QString &path) override { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
    void openDirectory(const QString &path) override { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
};

} // namespace

DesktopOpener &DesktopOpener::system() {
    static SystemDesktopOpener opener;
    return opener;
}

} // namespace ui

/*
 * Finds a shared library and binds its three C functions. The search tries each candidate path
 * that exists, then a bare name, and returns the first one that loads. An object is handed out
 * only with all three pointers set, so the class's inline calls need no null check.
 */
#include "transfer/GridLibrary.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace transfer {

std::unique_ptr<GridLibrary> GridLibrary::loadFile(const QString &path, QString *why) {
    std::unique_ptr<GridLibrary> library(new GridLibrary);
    library->m_library.setFileName(path);
    if (!library->m_library.load()) {
        *why = library->m_library.errorString();
        return nullptr;
    }
    library->m_start = reinterpret_cast<StartDownload>(library->m_library.resolve("startDownload"));
    library->m_getInfo = reinterpret_cast<GetDownInfo>(library->m_library.resolve("getDownInfo"));
    library->m_stop = reinterpret_cast<StopDownload>(library->m_library.resolve("stopDownload"));
    // A symbol that cannot be resolved comes back null, so a library with only two of the three
    // functions is refused here.
    if (!library->m_start || !library->m_getInfo || !library->m_stop) {
        *why = QStringLiteral("%1 lacks startDownload, getDownInfo or stopDownload").arg(path);
        return nullptr;
    }
    library->m_path = path;
    return library;
}

std::unique_ptr<GridLibrary> GridLibrary::load(const QString &configured, QString *why) {
    QStringList candidates;
    if (!configured.isEmpty())
        candidates << configured;
    const QString appDir = QCoreApplication::applicationDirPath();
    candidates << appDir + QStringLiteral("/libmgrid.so")
               << appDir + QStringLiteral("/../lib/tessarinx/libmgrid.so");
#ifdef TESSARINX_MGRID_BUILD_DIR
    candidates << QStringLiteral(TESSARINX_MGRID_BUILD_DIR "/libmgrid.so");
#endif
    QStringList reasons;
    for (const QString &candidate : candidates) {
        // A missing path adds no reason; one that exists but fails to load does, and the search
        // goes on.
        if (!QFileInfo::exists(candidate))
            continue;
        QString reason;
        if (auto library = loadFile(candidate, &reason))
            return library;
        reasons << reason;
    }
    QString reason;
    // QLibrary adds the platform's prefix and suffix to a bare name.
    if (auto library = loadFile(QStringLiteral("mgrid"), &reason))
        return library;
    reasons << reason;
    *why = reasons.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace transfer

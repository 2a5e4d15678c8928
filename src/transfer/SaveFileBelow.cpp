/*
 * Turns full save paths into paths relative to the download folder and passes them to the beneath
 * helpers. Both paths are first encoded to the file system's byte form, so they are compared as
 * the bytes that get opened. A path that does not lie below the folder ends the call before
 * anything is opened.
 */
#include "transfer/SaveFileBelow.h"

#include <QFile>

namespace transfer {

beneath::SaveFile openSaveFileBelow(const QString &downloadFolder, const QString &localSavePath,
                                    bool create) {
    const std::string folder = QFile::encodeName(downloadFolder).toStdString();
    const std::string path = QFile::encodeName(localSavePath).toStdString();
    const auto relative = beneath::pathBelow(folder, path);
    if (!relative) {
        beneath::SaveFile save;
        save.file.error = "the save path is not below the download folder";
        return save;
    }
    return beneath::openSaveFile(folder, *relative, create);
}

std::string problemOfWrittenFile(const QString &downloadFolder, const QString &localSavePath, int fd) {
    const std::string folder = QFile::encodeName(downloadFolder).toStdString();
    const std::string path = QFile::encodeName(localSavePath).toStdString();
    const auto relative = beneath::pathBelow(folder, path);
    if (!relative)
        return "the save path is not below the download folder";
    return beneath::problemOfWrittenFile(folder, *relative, fd);
}

// With folder /d, save path /d/a/b.bin and suffix .x, the relative path is a/b.bin.x: `holder`
// opens a, `name` is b.bin.x and `folder` opens that name inside `holder`. A valid `holder` with
// an invalid `folder` means only the last step failed.
BesideFolder openBesideSaveFile(const QString &downloadFolder, const QString &localSavePath,
                                const QString &suffix) {
    BesideFolder beside;
    const std::string folder = QFile::encodeName(downloadFolder).toStdString();
    const std::string path = QFile::encodeName(localSavePath + suffix).toStdString();
    const auto relative = beneath::pathBelow(folder, path);
    if (!relative || !beneath::relativePathProblem(*relative).empty())
        return beside;
    const beneath::Opened base = beneath::openDownloadFolder(folder);
    if (!base)
        return beside;
    const size_t slash = relative->rfind('/');
    const std::string_view folderPart =
        slash == std::string_view::npos ? std::string_view() : relative->substr(0, slash);
    beside.holder = beneath::openFolder(base.fd.get(), folderPart, false);
    if (!beside.holder)
        return beside;
    // Without a slash, npos + 1 wraps to 0 and the whole relative path becomes the name.
    beside.name = std::string(relative->substr(slash + 1));
    beside.folder = beneath::openFolder(beside.holder.fd.get(), beside.name, false);
    return beside;
}

// m_opened is built from m_folder, so m_folder must stay declared first in the class.
SizeProbeBelow::SizeProbeBelow(const QString &downloadFolder)
    : m_folder(QFile::encodeName(downloadFolder).toStdString()),
      m_opened(beneath::openDownloadFolder(m_folder)) {}

std::optional<qint64> SizeProbeBelow::regularFileSize(const QString &localSavePath) const {
    // The folder is not opened again: if that failed at construction, every query gives nothing.
    if (!m_opened)
        return std::nullopt;
    const std::string path = QFile::encodeName(localSavePath).toStdString();
    const auto relative = beneath::pathBelow(m_folder, path);
    if (!relative)
        return std::nullopt;
    return beneath::regularFileSize(m_opened.fd.get(), *relative);
}

} // namespace transfer

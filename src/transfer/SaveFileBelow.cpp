#include "transfer/SaveFileBelow.h"

#include <QFile>

beneath::SaveFile openSaveFileBelow(const QString &downloadFolder, const QString &localSavePath, bool create) {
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

void removeBesideSaveFile(const QString &downloadFolder, const QString &localSavePath, const QString &suffix) {
    const std::string folder = QFile::encodeName(downloadFolder).toStdString();
    const std::string path = QFile::encodeName(localSavePath + suffix).toStdString();
    const auto relative = beneath::pathBelow(folder, path);
    if (!relative || !beneath::relativePathProblem(*relative).empty())
        return;
    const beneath::Opened base = beneath::openDownloadFolder(folder);
    if (!base)
        return;
    const size_t slash = relative->rfind('/');
    const std::string_view folderPart = slash == std::string_view::npos ? std::string_view() : relative->substr(0, slash);
    const beneath::Opened holder = beneath::openFolder(base.fd.get(), folderPart, false);
    if (holder)
        beneath::removeTree(holder.fd.get(), std::string(relative->substr(slash + 1)));
}

std::optional<qint64> regularFileSizeBelow(const QString &downloadFolder, const QString &localSavePath) {
    const std::string folder = QFile::encodeName(downloadFolder).toStdString();
    const std::string path = QFile::encodeName(localSavePath).toStdString();
    const auto relative = beneath::pathBelow(folder, path);
    if (!relative)
        return std::nullopt;
    return beneath::regularFileSize(folder, *relative);
}

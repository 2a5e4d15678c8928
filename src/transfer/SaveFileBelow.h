#pragma once

#include "transfer/common/BeneathPath.h"

#include <QString>

#include <optional>

namespace transfer {

// Save paths as the queue holds them (full paths under a download folder), opened through the helpers
// that follow no link below that folder.

// Opens the save file (with `create`, making it and its folders as needed); fails when the save path
// does not lie below the download folder.
beneath::SaveFile openSaveFileBelow(const QString &downloadFolder, const QString &localSavePath, bool create);

// Why the open file `fd` is not the one at the save path now; empty when it is.
std::string problemOfWrittenFile(const QString &downloadFolder, const QString &localSavePath, int fd);

// The folder named by the save path plus `suffix` and the folder that holds it, both reached without a
// link; `folder` is not valid when there is no such folder.
struct BesideFolder {
    beneath::Opened holder;
    std::string name; // the folder's name in `holder`
    beneath::Opened folder;
};
BesideFolder openBesideSaveFile(const QString &downloadFolder, const QString &localSavePath,
                                const QString &suffix);

// Sizes of regular files at save paths, reached without a link. The download folder is opened once, as
// it is when the probe is made: an order may ask for thousands of sizes in one go.
class SizeProbeBelow {
public:
    explicit SizeProbeBelow(const QString &downloadFolder);
    // Nothing when the file is missing, not a regular file, reached through a link or not below the folder.
    std::optional<qint64> regularFileSize(const QString &localSavePath) const;

private:
    std::string m_folder;
    beneath::Opened m_opened;
};

} // namespace transfer

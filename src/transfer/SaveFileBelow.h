#pragma once

#include "BeneathPath.h"

#include <QString>

#include <optional>

// Save paths as the queue holds them (full paths under a download folder), opened through the helpers
// that follow no link below that folder.

// Opens the save file (with `create`, making it and its folders as needed); fails when the save path
// does not lie below the download folder.
beneath::SaveFile openSaveFileBelow(const QString &downloadFolder, const QString &localSavePath, bool create);

// Removes the entry named by the save path plus `suffix` with everything in it, reached without a
// link; a link there is removed, never followed.
void removeBesideSaveFile(const QString &downloadFolder, const QString &localSavePath, const QString &suffix);

// Size of the regular file at the save path, reached without a link; nothing otherwise.
std::optional<qint64> regularFileSizeBelow(const QString &downloadFolder, const QString &localSavePath);

#pragma once

#include <string>
#include <string_view>

// The validator a partial file keeps (see AnswerPolicy::validatorOf), stored with the file itself so that
// the stored queue keeps its format and a file moved or removed takes it along: an extended attribute of
// the save file, or where the file system takes none, a hidden side record beside it that names the
// file's inode. Both are reached through descriptors, never through a path that could follow a link.
namespace transfer::kept {

// The name of the side record of the file `name`.
std::string sideRecordName(const std::string &name);

// The validator kept for the open file `fileFd` named `name` in the open folder `folderFd`; empty when
// none is kept or what is kept is unusable.
std::string readValidator(int folderFd, const std::string &name, int fileFd);

// Keeps `value` for the file, replacing what was kept; an empty value keeps none. False, with `why`, when
// it could not be kept.
bool writeValidator(int folderFd, const std::string &name, int fileFd, std::string_view value,
                    std::string *why);

// Drops what is kept for the file, the side record too.
void removeValidator(int folderFd, const std::string &name, int fileFd);

// Uses the side record even where the file system takes extended attributes (for tests).
void useSideRecordOnly(bool sideRecordOnly);

} // namespace transfer::kept

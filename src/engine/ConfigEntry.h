#pragma once

#include <QString>

namespace engine {

// What is at a path of the configuration folder, found by an open that never waits (a FIFO answers at
// once): nothing, a regular file (reached through a link or not), or something else, which no reader
// may take: a FIFO or a device would hold the start for good, a folder reads as nothing.
struct ConfigEntry {
    enum Kind { Missing, Regular, Other } kind = Missing;
    QString what; // for Other: "a FIFO", "a folder", "a dangling link", ...

    enum Links { FollowLinks, LinksAreOther };
    static ConfigEntry at(const QString &path, Links links = FollowLinks);
};

// Moves what is at `path` aside, when it is there and not a regular file, to `path` + ".unusable-<time>",
// saying so on the console, so that a fresh file can take its place. False, with `error`, when
// something other than a regular file stays in the way.
bool moveAsideUnlessRegular(const QString &path, QString *error,
                            ConfigEntry::Links links = ConfigEntry::FollowLinks);

} // namespace engine

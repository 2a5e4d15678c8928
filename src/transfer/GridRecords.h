#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace transfer {

// The JSON records exchanged with the fast-download library.

// Start parameters handed to startDownload; every member is written as a JSON string.
struct mGridStartDownloadData {
    QString site;
    QString server;
    QString serverfilename;
    QString index;
    QString hash;
    QString filesize;
    QString localfilename;
    QString user_name;
    QString user_pwd;
    QString user_params;
    // The library opens everything below this folder without following links; written only when set.
    QString downloadfolder;

    // Compact UTF-8 JSON with all ten members; nothing when it cannot be written.
    std::optional<QByteArray> toJson() const;
};

// Status read from getDownInfo. All six members are required.
struct mGridDownloadStatusInfo {
    qint64 state = 0;
    QString index;
    qint64 filesize = 0;
    qint64 speed = 0;
    qint64 current_file_size = 0;
    qint64 receive_size = 0;

    static std::optional<mGridDownloadStatusInfo> fromJson(const QByteArray &json);
};

// What startDownload returns; no path of the client reads it, but it is defined for completeness of the
// exchange and for the library's tests.
struct mGridDownloadStartResult {
    qint64 error = 0;
    QString localfile; // absent or null leaves it empty
    QString subtitle;  // absent or null leaves it empty

    static std::optional<mGridDownloadStartResult> fromJson(const QByteArray &json);
};

} // namespace transfer

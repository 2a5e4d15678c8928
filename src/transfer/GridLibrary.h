#pragma once

#include <QLibrary>
#include <QString>

#include <memory>

namespace transfer {

// The fast-download library, loaded at run time. Its three C functions take or return JSON text.
class GridLibrary {
public:
    using StartDownload = const char *(*)(const char *);
    using GetDownInfo = const char *(*)();
    using StopDownload = void (*)();

    // Loads the first library found: $TESSARINX_MGRID_LIBRARY, beside the executable, the installed
    // location, the build tree, then the system's search path. Nothing, with the reason, when none loads.
    // `configured`, when not empty, is tried first.
    static std::unique_ptr<GridLibrary> load(const QString &configured, QString *why);
    // Loads exactly this file.
    static std::unique_ptr<GridLibrary> loadFile(const QString &path, QString *why);

    const QString &path() const { return m_path; }

    const char *startDownload(const char *startRecordJson) const { return m_start(startRecordJson); }
    const char *getDownInfo() const { return m_getInfo(); }
    void stopDownload() const { m_stop(); }

private:
    GridLibrary() = default;

    QLibrary m_library;
    QString m_path;
    StartDownload m_start = nullptr;
    GetDownInfo m_getInfo = nullptr;
    StopDownload m_stop = nullptr;
};

} // namespace transfer

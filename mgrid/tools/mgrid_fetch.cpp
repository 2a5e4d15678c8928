// Fetches one file through libmgrid and prints time, CPU and peak memory: a measuring aid for benchmarks.
// Usage: mgrid-fetch HOST:PORT /path SAVEFILE [QUERY]
#include <mgrid.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>

// Exits with 0 when the download ends in state 3, with 1 for a higher end state and with 2 for
// missing arguments.
int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT /path SAVEFILE [QUERY]\n", argv[0]);
        return 2;
    }
    nlohmann::json record = {{"site", "bench"},
                             {"server", argv[1]},
                             {"serverfilename", argv[2]},
                             {"index", "1"},
                             {"hash", ""},
                             {"filesize", ""},
                             {"localfilename", argv[3]},
                             {"user_name", ""},
                             {"user_pwd", ""},
                             {"user_params", argc > 4 ? argv[4] : ""}};
    auto begin = std::chrono::steady_clock::now();
    startDownload(record.dump().c_str());
    nlohmann::json status;
    // States below 3 count as unfinished. Polling every 20 ms means the measured time can run past
    // the real end by about that much, and status keeps the last answer for the report.
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = nlohmann::json::parse(getDownInfo());
        if (status["state"].get<int>() >= 3)
            break;
    }
    // Taken before stopDownload(), so the stop is not counted in the time, while the CPU figures
    // below, read afterwards, cover the whole process including it.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stopDownload();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double mib = static_cast<double>(status["receive_size"].get<int64_t>()) / (1 << 20);
    // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
    std::printf("state %d  %.1f MiB in %.2f s = %.1f MiB/s  cpu %.2f s  peak rss %ld MiB\n",
                status["state"].get<int>(), mib, seconds, mib / seconds, cpu, usage.ru_maxrss / 1024);
    return status["state"].get<int>() == 3 ? 0 : 1;
}

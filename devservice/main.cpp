// tessarinx-devservice: a local stand-in for the Tessarin service (pages, lookups, files, faults) on
// loopback.

#include "Catalogue.h"
#include "DevService.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Arguments {
    std::string bind = "127.0.0.1";
    int port = 8940;
    // The two literals are joined at compile time, so the macro has to expand to a string literal.
    std::string catalogue = TESSARINX_DEVSERVICE_DIR "/catalogue.json";
    std::string filesDir;
    bool exitOnStdinEof = false;
    // 0 means no time limit. The option itself accepts only 1 and up, so 0 is reached by leaving
    // it out.
    int maxSeconds = 0;
    std::uint64_t rateLimit = 0;
    bool quiet = false;
};

void usage(std::FILE *to) {
    std::fprintf(to, "usage: tessarinx-devservice [--bind 127.0.0.1] [--port 8940] [--catalogue FILE]\n"
                     "         [--files-dir DIR] [--exit-on-stdin-eof] [--max-seconds N]\n"
                     "         [--rate-limit BYTES_PER_SEC] [--quiet]\n");
}

// Takes the whole text or nothing: "80x" fails because end stops at the x, and "" fails because
// end stays at text. out is written even on failure, so callers use it only after true.
bool parseNumber(const char *text, long long low, long long high, long long &out) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

bool parseArguments(int argc, char **argv, Arguments &args) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Moves i past the value, so a branch may call it only once. It returns null when the flag
        // is the last word, and takes the next word even if that begins with dashes.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        long long n = 0;
        if (flag == "--exit-on-stdin-eof") {
            args.exitOnStdinEof = true;
        } else if (flag == "--quiet") {
            args.quiet = true;
        } else if (flag == "--help" || flag == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (flag == "--bind" || flag == "--catalogue" || flag == "--files-dir") {
            const char *v = value();
            if (!v)
                return false;
            (flag == "--bind" ? args.bind : flag == "--catalogue" ? args.catalogue : args.filesDir) = v;
        } else if (flag == "--port") {
            const char *v = value();
            if (!v || !parseNumber(v, 0, 65535, n))
                return false;
            args.port = static_cast<int>(n);
        } else if (flag == "--max-seconds") {
            const char *v = value();
            if (!v || !parseNumber(v, 1, 7 * 24 * 3600, n))
                return false;
            args.maxSeconds = static_cast<int>(n);
        } else if (flag == "--rate-limit") {
            const char *v = value();
            if (!v || !parseNumber(v, 0, 1LL << 40, n))
                return false;
            args.rateLimit = static_cast<std::uint64_t>(n);
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return false;
        }
    }
    return true;
}

// Only loopback addresses: the stand-in must never be reachable from another machine.
bool isLoopback(std::string &host) {
    // inet_pton reads only numeric addresses. The name is replaced in the caller's string, which
    // is later used for binding and for the printed address.
    if (host == "localhost")
        host = "127.0.0.1";
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Guards stopReason, whose being non-null is the condition the main thread waits for.
std::mutex stopMutex;
std::condition_variable stopSignal;
const char *stopReason = nullptr;

void requestStop(const char *reason) {
    std::lock_guard lock(stopMutex);
    // The first reason is kept, so a later signal or end of input does not change what is
    // reported.
    if (!stopReason)
        stopReason = reason;
    stopSignal.notify_all();
}

} // namespace

int main(int argc, char **argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        usage(stderr);
        return 2;
    }
    if (!isLoopback(args.bind)) {
        std::fprintf(stderr, "refusing to bind to %s: only 127.0.0.0/8 is allowed\n", args.bind.c_str());
        return 2;
    }

    // Die with the parent; the check after prctl closes the race with a parent that is already gone.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 0;

    // Signals are taken by one thread with sigwait, so every other thread runs with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit this mask, so it has to be set before the first one starts. A thread
    // with SIGTERM unblocked could take it with the default action and end the process without
    // service.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    devservice::Catalogue catalogue;
    std::string error;
    if (!catalogue.loadFile(args.catalogue, error)) {
        std::fprintf(stderr, "catalogue: %s\n", error.c_str());
        return 1;
    }

    devservice::ServiceOptions options;
    options.filesDir = args.filesDir;
    options.rateLimit = args.rateLimit;
    options.maxSeconds = args.maxSeconds;
    options.quiet = args.quiet;
    devservice::DevService service(catalogue, options);
    const int port = service.bind(args.bind, args.port);
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", args.bind.c_str(), args.port);
        return 1;
    }

    std::thread([stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        requestStop(signal == SIGINT ? "SIGINT" : "SIGTERM");
    }).detach();
    if (args.exitOnStdinEof) {
        std::thread([] {
            char buffer[4096];
            while (true) {
                // The input is read only to notice its end, and its content is dropped. An
                // interrupted read is tried again; other errors count as the end.
                const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            requestStop("end of standard input");
        }).detach();
    }

    std::mutex servedMutex;
    std::condition_variable servedSignal;
    bool served = false;
    std::thread server([&] {
        service.serve();
        std::lock_guard lock(servedMutex);
        served = true;
        servedSignal.notify_all();
    });

    // Prints the port that bind returned, which matters with --port 0. The flush is needed because
    // output to a pipe is buffered, and a parent reading it would keep waiting.
    std::printf("listening on http://%s:%d\n", args.bind.c_str(), port);
    std::fflush(stdout);

    {
        std::unique_lock lock(stopMutex);
        auto stopped = [] { return stopReason != nullptr; };
        if (args.maxSeconds > 0) {
            // wait_for returns the predicate's value, so false means the time ran out with no
            // reason set. The lock is held again here, so stopReason can be written directly.
            if (!stopSignal.wait_for(lock, std::chrono::seconds(args.maxSeconds), stopped))
                stopReason = "time limit";
        } else {
            stopSignal.wait(lock, stopped);
        }
    }
    if (!args.quiet)
        std::fprintf(stderr, "stopping: %s\n", stopReason);
    service.stop();

    // Idle keep-alive connections can hold workers for seconds; do not wait for them long.
    {
        std::unique_lock lock(servedMutex);
        servedSignal.wait_for(lock, std::chrono::milliseconds(500), [&] { return served; });
    }
    // _Exit does not flush the C streams, so this has to happen first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaves without running destructors. The server thread is never joined, so destroying its
    // std::thread in a normal return would call std::terminate, and threads may still be using the
    // locals of main.
    std::_Exit(0);
}

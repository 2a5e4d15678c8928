#!/usr/bin/env bash
# Queue figures at 1x, 10x and 100x (save, restore with its peak memory, intake of an order, 100
# deletes) from the Release build, with the store first on the temporary folder's disk (as the user's
# configuration folder would be), then on tmpfs, which leaves out the disk flush. Writes
# bench/results/queue.txt.
#
#   bash bench/queue.sh            # REPS=15 by default
set -euo pipefail

cd "$(dirname "$0")/.."
REPS=${REPS:-15}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
RESULTS=bench/results/queue.txt
BENCH="$BUILD_DIR/bench/tessarinx-queue-bench"

echo "== building tessarinx-queue-bench (Release) in $BUILD_DIR"
# Only the core is needed, not the desktop application.
cmake --preset release -B "$BUILD_DIR" -DTESSARINX_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tessarinx-queue-bench >/dev/null

DISK_TMP=${TMPDIR:-/tmp}
mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx queue bench, $(date -u '+%Y-%m-%d %H:%M:%SZ'), $REPS repetitions"
    echo "cpus: $(nproc); model: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); kernel: $(uname -r)"
    echo "qt: $(qtpaths6 --qt-version 2>/dev/null || dpkg-query -W -f '${Version}' libqt6core6 2>/dev/null || echo unknown)"
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "## store on disk ($(df -P "$DISK_TMP" | awk 'NR==2 {print $1}'))"
    # Each run is bounded: the bench's own wait for an answer gives up after 30 s.
    TMPDIR="$DISK_TMP" timeout 1200 "$BENCH" --reps "$REPS"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        echo
        echo "## store on tmpfs (/dev/shm): no disk flush"
        TMPDIR=/dev/shm timeout 1200 "$BENCH" --reps "$REPS"
    fi
} 2>&1 | tee "$RESULTS"
echo "(written to $RESULTS)"

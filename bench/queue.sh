#!/usr/bin/env bash
# Queue figures at 1x, 10x and 100x (save, restore with its peak memory, intake of an order, 100
# deletes) from the Release build, with the store first on the temporary folder's disk (as the user's
# configuration folder would be), then on tmpfs, which leaves out the disk flush. Then the stored
# queue's disk writes: bytes written per completed file, the CPU of a gathered save, the first save
# after a restore, the time from an order to its first byte and an order's peak memory, with the
# configuration folder on a file system of its own (an ext4 image on a loop device when run as root,
# else the folder of TMPDIR); BEFORE=REV runs the same figures on that revision's tree, built with this
# bench, right after. Writes bench/results/queue.txt.
#
#   bash bench/queue.sh                  # REPS=15 by default
#   BEFORE=27f4c4c bash bench/queue.sh   # the disk-write figures of that revision too (the tree
#                                        # before the journal; this bench needs its cipher and doors)
#   ONLY=writes bash bench/queue.sh      # the disk-write figures alone
set -euo pipefail

cd "$(dirname "$0")/.."
REPS=${REPS:-15}
BEFORE=${BEFORE:-}
ONLY=${ONLY:-}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
RESULTS=bench/results/queue.txt
BENCH="$BUILD_DIR/bench/tessarinx-queue-bench"

echo "== building tessarinx-queue-bench (Release) in $BUILD_DIR"
# Only the core is needed, not the desktop application.
cmake --preset release -B "$BUILD_DIR" -DTESSARINX_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tessarinx-queue-bench >/dev/null

BENCH_BEFORE=""
if [ -n "$BEFORE" ]; then
    echo "== building tessarinx-queue-bench on the tree of $BEFORE (Release) in build/bench-before-queue"
    if [ "$(cat build/bench-before-queue-src/.revision 2>/dev/null)" != "$(git rev-parse "$BEFORE")" ]; then
        rm -rf build/bench-before-queue-src build/bench-before-queue && mkdir -p build/bench-before-queue-src
        git archive "$BEFORE" | tar -x -C build/bench-before-queue-src
        git rev-parse "$BEFORE" >build/bench-before-queue-src/.revision
    fi
    # This bench on that tree: it calls only what both trees offer.
    cp bench/queue_bench.cpp build/bench-before-queue-src/bench/queue_bench.cpp
    cmake -S build/bench-before-queue-src -B build/bench-before-queue -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DTESSARINX_BUILD_APP=OFF >/dev/null
    cmake --build build/bench-before-queue --target tessarinx-queue-bench >/dev/null
    BENCH_BEFORE=build/bench-before-queue/bench/tessarinx-queue-bench
fi

# The configuration folder on a file system of its own, so that its device counts only its writes.
WRITES_DIR=""
WRITES_DEVICE=""
IMAGE=""
cleanup() {
    if [ -n "$WRITES_DEVICE" ]; then umount "$WRITES_DIR" 2>/dev/null || true; fi
    [ -n "$IMAGE" ] && rm -f "$IMAGE"
    [ -n "$WRITES_DIR" ] && rmdir "$WRITES_DIR" 2>/dev/null || true
}
trap cleanup EXIT
WRITES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tessarinx-writes.XXXXXX")
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null; then
    IMAGE=$(mktemp "${TMPDIR:-/tmp}/tessarinx-writes-image.XXXXXX")
    truncate -s 3G "$IMAGE" && mkfs.ext4 -q -F "$IMAGE" && mount -o loop "$IMAGE" "$WRITES_DIR" &&
        WRITES_DEVICE=$(basename "$(findmnt -n -o SOURCE "$WRITES_DIR")")
fi

writes_figures() {
    local bench=$1
    for figure in bytes first-save first-byte intake-memory; do
        # shellcheck disable=SC2046
        TMPDIR="$WRITES_DIR" timeout 1200 "$bench" --only "$figure" --reps "$REPS" \
            $([ -n "$WRITES_DEVICE" ] && echo --device "$WRITES_DEVICE") 2>&1 | grep -v '^the \|^error \|^queue:'
    done
}

DISK_TMP=${TMPDIR:-/tmp}
mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx queue bench, $(date -u '+%Y-%m-%d %H:%M:%SZ'), $REPS repetitions"
    echo "cpus: $(nproc); model: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); kernel: $(uname -r)"
    echo "qt: $(qtpaths6 --qt-version 2>/dev/null || dpkg-query -W -f '${Version}' libqt6core6 2>/dev/null || echo unknown)"
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$ONLY" != writes ]; then
        echo
        echo "## store on disk ($(df -P "$DISK_TMP" | awk 'NR==2 {print $1}'))"
        # Each run is bounded: the bench's own wait for an answer gives up after 30 s.
        TMPDIR="$DISK_TMP" timeout 1200 "$BENCH" --reps "$REPS"
        if [ -d /dev/shm ] && [ -w /dev/shm ]; then
            echo
            echo "## store on tmpfs (/dev/shm): no disk flush"
            TMPDIR=/dev/shm timeout 1200 "$BENCH" --reps "$REPS"
        fi
    fi
    echo
    echo "## disk writes of the stored queue, configuration folder on ${WRITES_DEVICE:-the folder of TMPDIR}" \
        "($(df -PT "$WRITES_DIR" | awk 'NR==2 {print $2}')); this tree"
    writes_figures "$BENCH"
    if [ -n "$BENCH_BEFORE" ]; then
        echo
        echo "## the same on the tree of $BEFORE"
        writes_figures "$BENCH_BEFORE"
    fi
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$RESULTS"
echo "(written to $RESULTS)"

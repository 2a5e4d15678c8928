#!/usr/bin/env bash
# SIGKILL during bursts of completions: one order of FILES small files from nginx on loopback, run by
# tessarinx-cli and killed with SIGKILL at a random moment, CYCLES times over, each restart going on
# with the stored queue. After every kill the stored queue must list every file of the order; at the
# end a run without a kill must complete them all, each byte for byte the served file. Not a benchmark:
# it prints what it found and exits 1 on the first fault. Writes bench/results/kill-cycles.txt.
#
#   bash bench/kill-cycles.sh          # CYCLES=100 FILES=1500 LIMIT_RATE=512k
#
# nginx sends each file at LIMIT_RATE bytes a second (in small buffers: a small file would otherwise go
# in one write, before the limit begins), and a run is killed 0.1 to 2.6 s after it starts, past the
# one-second window in which notices are gathered into a save, so that most cycles complete files and
# store some of them.
#
# Only 127.0.0.1 is used; nginx is started with its own config and stopped on exit.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
CYCLES=${CYCLES:-100}
FILES=${FILES:-1500}
LIMIT_RATE=${LIMIT_RATE:-512k}
FILE_BYTES=${FILE_BYTES:-65536}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
RESULTS=${RESULTS:-bench/results/kill-cycles.txt}

for tool in nginx curl openssl python3 cmp; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "== building tessarinx-cli (Release) in $BUILD_DIR"
cmake --preset release -B "$BUILD_DIR" -DTESSARINX_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 3 --target tessarinx-cli >/dev/null
CLI=$(realpath "$BUILD_DIR/src/tessarinx-cli")

make_workdir tessarinx-kill $((FILES * FILE_BYTES / 1024 + 512 * 1024))
NGINX_PID=""
CLI_PID=""
cleanup() {
    [ -n "$CLI_PID" ] && kill -9 "$CLI_PID" 2>/dev/null || true
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/src" "$WORK/nginx" "$WORK/config" "$WORK/dest"

make_source "$WORK/src/small.bin" "$FILE_BYTES" tessarinx-kill
PORT=$(free_ports 1)
BASE="http://127.0.0.1:$PORT"
cat >"$WORK/nginx/nginx.conf" <<EOF
$(nginx_prelude 64)
    server {
        listen 127.0.0.1:$PORT;
        keepalive_requests 100000;
$(lookup_locations small.bin "$FILE_BYTES" "$BASE/files/small.bin" "$FILES")
        location /files/ {
            alias $WORK/src/;
            sendfile off;
            output_buffers 1 16k;
            limit_rate $LIMIT_RATE;
        }
    }
}
EOF
start_nginx "$BASE/mmsv/macdown_client.php" || exit 1
write_order "$WORK/order.txt" "$FILES"
: >"$WORK/none.txt"

# The client in place of the shell that runs this (so that a kill reaches the client itself, and this
# script reaps it).
exec_cli() {
    XDG_CONFIG_HOME="$WORK/config" exec "$CLI" --service-host "$BASE" --service-root "$BASE" \
        --fast-download off --download-dir "$WORK/dest" --orders "$1"
}
stored_counts() {
    XDG_CONFIG_HOME="$WORK/config" "$CLI" --list 2>&1 | awk '
        /  \// {n++} /완료/ {c++} END {printf "%d %d\n", n, c}'
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
LOG="$WORK/cycles.txt"
echo "# cycle kill_after_ms stored_items completed_items journal_bytes" >"$LOG"
echo "== $CYCLES cycles of SIGKILL, $FILES files of $FILE_BYTES bytes (storage: $STORAGE)"
orders="$WORK/order.txt"
for cycle in $(seq "$CYCLES"); do
    after_ms=$((RANDOM % 2500 + 100))
    exec_cli "$orders" >"$WORK/cli.log" 2>&1 &
    CLI_PID=$!
    sleep "$(awk -v m="$after_ms" 'BEGIN {print m / 1000}')"
    kill -9 "$CLI_PID" 2>/dev/null || true
    status=0
    wait "$CLI_PID" 2>/dev/null || status=$?
    CLI_PID=""
    # Killed, or finished (0) or stopped with an error (1) before the kill; never refused.
    case $status in 0 | 1 | 137) ;; *) echo "cycle $cycle: the client exited $status" >&2; tail -3 "$WORK/cli.log" >&2; exit 1 ;; esac
    read -r items done_items < <(stored_counts)
    journal=$(stat -c %s "$WORK/config/TessarinX/keep_data.journal" 2>/dev/null || echo 0)
    echo "$cycle $after_ms $items $done_items $journal" >>"$LOG"
    # Once the order is stored, every later start finds all of it.
    if [ "$items" -ne 0 ]; then
        orders="$WORK/none.txt"
        [ "$items" -eq "$FILES" ] || { echo "cycle $cycle: the stored queue lists $items of $FILES" >&2; exit 1; }
    fi
done

echo "== the last run, to the end"
status=0
(exec_cli "$orders") >"$WORK/cli.log" 2>&1 || status=$?
[ "$status" = 0 ] || { echo "the last run failed ($status):" >&2; tail -5 "$WORK/cli.log" >&2; exit 1; }
read -r items done_items < <(stored_counts)
[ "$items" -eq "$FILES" ] && [ "$done_items" -eq "$FILES" ] ||
    { echo "after the last run: $done_items of $items stored items complete" >&2; exit 1; }
n=$(find "$WORK/dest" -type f | wc -l)
[ "$n" = "$FILES" ] || { echo "$n files of $FILES on disk" >&2; exit 1; }
for f in "$WORK/dest"/*; do cmp -s "$f" "$WORK/src/small.bin" || { echo "$f differs" >&2; exit 1; }; done

mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx kill cycles, $(date -u '+%Y-%m-%d %H:%M:%SZ')"
    echo "cycles: $CYCLES; files: $FILES x $FILE_BYTES bytes at $LIMIT_RATE/s; storage: $STORAGE; load average at start: $LOAD_AT_START"
    echo "cycles in which files completed: $(awk 'NR > 1 && $4 > prev {n++} NR > 1 {prev = $4} END {print n + 0}' "$LOG")"
    echo "every kill left the whole order stored; the last run completed all $FILES files, each byte for byte the served file"
    echo "completed files after each kill (min / max): $(awk 'NR > 1 {print $4}' "$LOG" | sort -n | sed -n '1p;$p' | paste -sd/)"
    echo
    cat "$LOG"
} >"$RESULTS"
tail -n +2 "$RESULTS" | head -4
echo "(per cycle: $RESULTS)"

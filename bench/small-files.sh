#!/usr/bin/env bash
# Many small files: one order of 1,000 files of 64 KiB from nginx on loopback. tessarinx-cli against one
# curl process that makes the same lookups (one file-information POST, one address POST per file) and
# fetches the same addresses, all from one config file. Interleaved rounds; the figure is the wall time
# per file. Writes bench/results/small-files.txt and prints a summary.
#
#   bash bench/small-files.sh                  # ROUNDS=3
#   BEFORE=a908f72 bash bench/small-files.sh   # also the client of that revision ("before")
#   PROFILE=1 bash bench/small-files.sh        # and where the client's CPU time goes (perf)
#   BEFORE=a908f72 PROFILE=before bash …       # the same for the client of that revision
#   STORED=10000 bash bench/small-files.sh     # each client run starts with 10,000 finished items stored
#
# Only 127.0.0.1 is used; nginx is started with its own config and stopped on exit.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
ROUNDS=${ROUNDS:-3}
FILES=${FILES:-1000}
FILE_BYTES=${FILE_BYTES:-65536}
BEFORE=${BEFORE:-}
PROFILE=${PROFILE:-0}
RUN_TIMEOUT=${RUN_TIMEOUT:-600}
STORED=${STORED:-0}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
RESULTS=${RESULTS:-bench/results/small-files.txt}

for tool in nginx curl openssl /usr/bin/time python3 cmp; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[ "$PROFILE" = 0 ] || command -v perf >/dev/null || { echo "missing: perf" >&2; exit 2; }

echo "== building tessarinx-cli (Release) in $BUILD_DIR"
cmake --preset release -B "$BUILD_DIR" -DTESSARINX_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 4 --target tessarinx-cli >/dev/null
CLI=$(realpath "$BUILD_DIR/src/tessarinx-cli")
if [ "$STORED" != 0 ]; then
    cmake --build "$BUILD_DIR" -j 4 --target tessarinx-queue-bench >/dev/null
    # The pair the queue bench enciphers its stores with.
    export TESSARINX_CIPHER_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
    export TESSARINX_CIPHER_IV=f0e0d0c0b0a090807060504030201000
fi

make_workdir tessarinx-small $((FILES * FILE_BYTES / 1024 * 2 + 512 * 1024))
NGINX_PID=""
cleanup() {
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/src" "$WORK/nginx" "$WORK/runs"
if [ "$STORED" != 0 ]; then
    "$BUILD_DIR/bench/tessarinx-queue-bench" --write-store "$WORK/stored" "$WORK/stored-downloads" "$STORED" ||
        { echo "cannot write a stored queue of $STORED items" >&2; exit 1; }
fi

CLI_BEFORE=""
if [ -n "$BEFORE" ]; then
    echo "== building tessarinx-cli of $BEFORE (Release) in build/bench-before"
    # The sources of that revision stay beside the build, so that a second run builds nothing again.
    if [ "$(cat build/bench-before-src/.revision 2>/dev/null)" != "$(git rev-parse "$BEFORE")" ]; then
        rm -rf build/bench-before-src build/bench-before && mkdir -p build/bench-before-src
        git archive "$BEFORE" | tar -x -C build/bench-before-src
        git rev-parse "$BEFORE" >build/bench-before-src/.revision
    fi
    cmake -S build/bench-before-src -B build/bench-before -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DTESSARINX_BUILD_APP=OFF >/dev/null
    cmake --build build/bench-before -j 4 --target tessarinx-cli >/dev/null
    CLI_BEFORE=$(realpath build/bench-before/src/tessarinx-cli)
fi

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
make_source "$WORK/src/small.bin" "$FILE_BYTES" tessarinx-small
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
        }
    }
}
EOF
start_nginx "$BASE/mmsv/macdown_client.php" || exit 1

write_order "$WORK/order.txt" "$FILES"
DEST="$WORK/dest"

# The curl side: the lookup POSTs the client makes (the same form field, a body of the same shape), then
# each file's address lookup and transfer, in one process that keeps its connection.
python3 - "$BASE" "$FILES" "$DEST" >"$WORK/curl.conf" <<'PY'
import json, sys, urllib.parse
base, count, dest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def post(path, record):
    form = "json=" + urllib.parse.quote(json.dumps(record, separators=(",", ":")), safe="")
    return f'url = "{base}{path}"\ndata = "{form}"\noutput = "/dev/null"\n'
files = [{"bbsno": "1", "fileno": str(i)} for i in range(1, count + 1)]
out = [post("/mmsv/macdown_client.php", {"userid": "bench", "fileinfo": files})]
for i in range(1, count + 1):
    out.append(post("/mmsv/macdown_client_v2.php", {"userid": "bench", "userpw": "x", "fileinfo": [files[i - 1]]}))
    out.append(f'url = "{base}/files/small.bin"\noutput = "{dest}/small.bin-{i}"\n')
sys.stdout.write("next\n".join(out))
PY

ROWS="$WORK/rows.txt"
echo "# tool round wall_s user_s sys_s peak_rss_kib" >"$ROWS"

# command_of TOOL CONFIG_DIR: the command line of one run.
command_of() {
    case $1 in
    curl) echo curl -s -K "$WORK/curl.conf" ;;
    cli) echo "$CLI" --service-host "$BASE" --service-root "$BASE" --fast-download off --download-dir "$DEST" \
        --orders "$WORK/order.txt" ;;
    before) echo "$CLI_BEFORE" --service-host "$BASE" --service-root "$BASE" --fast-download off \
        --download-dir "$DEST" --orders "$WORK/order.txt" ;;
    esac
}

# run TOOL ROUND [PREFIX…]: one order under GNU time (and PREFIX, such as perf), checked file by file.
run() {
    local tool=$1 round=$2 config="$WORK/runs/config-$1-$2" log="$WORK/runs/$1-$2.log"
    shift 2
    rm -rf "$DEST" "$config" && mkdir -p "$DEST" "$config"
    # Both clients start with the same stored queue; curl has none to keep.
    if [ "$STORED" != 0 ] && [ "$tool" != curl ]; then cp -a "$WORK/stored/." "$config/"; fi
    # shellcheck disable=SC2046
    XDG_CONFIG_HOME="$config" /usr/bin/time -f '%e %U %S %M' -o "$WORK/runs/time" \
        timeout "$RUN_TIMEOUT" "$@" $(command_of "$tool") >"$log" 2>&1 ||
        { echo "$tool (round $round) failed; log:" >&2; tail -5 "$log" >&2; exit 1; }
    local wall user sys rss
    read -r wall user sys rss <"$WORK/runs/time"
    local n
    n=$(find "$DEST" -type f | wc -l)
    [ "$n" = "$FILES" ] || { echo "$tool (round $round): $n files of $FILES" >&2; exit 1; }
    for f in "$DEST"/*; do cmp -s "$f" "$WORK/src/small.bin" || { echo "$tool: $f differs" >&2; exit 1; }; done
    echo "$tool $round $wall $user $sys $rss" >>"$ROWS"
    printf '  %-6s round %d: %6.2f s wall (%5.2f ms per file), %5.2f s CPU, %6d KiB peak RSS\n' "$tool" "$round" \
        "$wall" "$(awk -v w="$wall" -v n="$FILES" 'BEGIN {print w * 1000 / n}')" \
        "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$rss"
}

TOOLS="curl cli"
[ -n "$CLI_BEFORE" ] && TOOLS="$TOOLS before"
echo "== warm-up round (not counted)"
COUNTED_ROWS=$ROWS
ROWS="$WORK/warm-up.txt"
for tool in $TOOLS; do run "$tool" 0; done
ROWS=$COUNTED_ROWS

echo "== $FILES files of $FILE_BYTES bytes, $ROUNDS interleaved rounds (storage: $STORAGE; $STORED items stored)"
read -ra TOOL_LIST <<<"$TOOLS"
for round in $(seq "$ROUNDS"); do
    # A different tool goes first in each round.
    for k in $(seq 0 $((${#TOOL_LIST[@]} - 1))); do
        run "${TOOL_LIST[$(((round - 1 + k) % ${#TOOL_LIST[@]}))]}" "$round"
    done
done

PROFILE_TEXT=""
if [ "$PROFILE" != 0 ]; then
    echo "== profile of one run (perf, not counted)"
    ROWS="$WORK/profile-rows.txt"
    # The release build has no frame pointers: stacks are unwound from their call frame information.
    profiled=cli
    [ "$PROFILE" = before ] && profiled=before
    run "$profiled" 0 perf record -q -F 499 --call-graph dwarf,32768 -o "$WORK/perf.data" --
    # Shares of the client's samples, callers included: the queue saves against the transfers and lookups.
    PROFILE_TEXT=$(perf report -i "$WORK/perf.data" --children --stdio -g none --sort symbol 2>/dev/null |
        grep -E 'saveDownloadQueue|QueuePersistence::|DownloadHttpClient::|curl_multi_socket_action|ServiceClient::|OrderIntake::|QEventLoop::exec|DownloadManager::on' |
        cut -c1-140 | sed -n '1,30p')
    PROFILE_TEXT+=$'\n\n# perf: share of the samples by thread and library\n'
    PROFILE_TEXT+=$(perf report -i "$WORK/perf.data" --no-children --stdio -g none --sort comm,dso 2>/dev/null |
        grep -E '^ +[0-9]' | cut -c1-100 | sed -n '1,12p')
    ROWS=$COUNTED_ROWS
fi

SUMMARY=$(python3 - "$ROWS" "$FILES" "$STORED" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
files = int(sys.argv[2])
# With a stored queue the target allows a little more.
target = 1.6 if int(sys.argv[3]) else 1.5
def med(tool, i):
    v = [float(r[i]) for r in rows if r[0] == tool]
    return statistics.median(v) if v else None
curl = med("curl", 2)
if curl is None:
    sys.exit(0)
print(f"per file (median wall / {files}): curl {curl * 1000 / files:.2f} ms")
for tool, label in (("cli", "after"), ("before", "before")):
    wall = med(tool, 2)
    if wall is None:
        continue
    cpu = med(tool, 3) + med(tool, 4)
    ratio = wall / curl
    verdict = "MET" if ratio <= target else "MISSED"
    print(f"  cli {label:6}: {wall * 1000 / files:.2f} ms per file, {cpu * 1000 / files:.2f} ms CPU per file, "
          f"{ratio:.2f} x curl (target <= {target})  {verdict}; peak RSS {med(tool, 5) / 1024:.1f} MiB")
PY
)

mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx small-files bench, $(date -u '+%Y-%m-%d %H:%M:%SZ')"
    echo "cpus: $(nproc); model: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "nginx: $(nginx -v 2>&1 | sed 's/.*nginx\///'); curl: $(curl --version | awk 'NR==1 {print $2}')"
    echo "storage: $STORAGE; rounds: $ROUNDS; files: $FILES x $FILE_BYTES bytes; before: ${BEFORE:-none}"
    echo "load average at start: $LOAD_AT_START"
    echo
    echo "$SUMMARY"
    if [ -n "$PROFILE_TEXT" ]; then
        echo
        echo "# perf: share of the client's samples in each function, callers included"
        echo "$PROFILE_TEXT"
    fi
    echo
    cat "$ROWS"
} >"$RESULTS"

echo
echo "$SUMMARY"
[ -n "$PROFILE_TEXT" ] && echo "(profile in $RESULTS)"
echo "(raw rows and machine info: $RESULTS)"

#!/usr/bin/env bash
# Fast download (libmgrid through tessarinx-cli) from nginx on loopback port 80, interleaved rounds:
#   limited   512 MiB, nginx limit_rate per connection: aria2c -x8 -s8, cli fast on, cli fast off
#   unlimited 1 GiB:                                      curl, aria2c -x8 -s8, cli fast on, cli fast off
# and, in both, mgrid-fetch: the library alone (status polled every 20 ms), to tell library from client.
# Writes bench/results/grid-transfer.txt (raw rows, machine info) and prints medians and ratios.
#
#   bash bench/grid-transfer.sh                 # ROUNDS=5 SINGLE_ROUNDS=1 RATE=12m by default
#   ROUNDS=9 RATE=8m bash bench/grid-transfer.sh
#   BASE_BUILD_DIR=build/gridbench-base bash bench/grid-transfer.sh   # also "base": that build's cli, fast on
#
# The library always connects to port 80 of the download host, so nginx listens on 127.0.0.80:80 (files
# and the unlimited lookups) and 127.0.0.81:80 (the limited lookups); binding port 80 needs root.
# nginx is started with its own config and stopped on exit; every run is bounded by RUN_TIMEOUT.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
ROUNDS=${ROUNDS:-5}
SINGLE_ROUNDS=${SINGLE_ROUNDS:-1}   # the single-connection client takes RATE-bound ~40 s per round
RATE=${RATE:-12m}                   # nginx limit_rate per connection: 512 MiB in ~43 s on one connection
RUN_TIMEOUT=${RUN_TIMEOUT:-300}     # seconds any one transfer may take before it is killed
BUILD_DIR=${BUILD_DIR:-build/gridbench-release}
RESULTS=${RESULTS:-bench/results/grid-transfer.txt}
FILE_ADDR=127.0.0.80   # files (/files/ unlimited, /slow/ limited) and the unlimited lookups
SLOW_ADDR=127.0.0.81   # lookups that point at the limited file
MIB=$((1024 * 1024))
SMALL=$((512 * MIB))
BIG=$((1024 * MIB))

for tool in nginx curl aria2c openssl /usr/bin/time python3 sha256sum timeout; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "== building tessarinx-cli and libmgrid (Release) in $BUILD_DIR"
cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j6 --target tessarinx-cli mgrid mgrid-fetch >/dev/null
CLI=$(realpath "$BUILD_DIR/src/tessarinx-cli")
# An earlier build (configured and built by the caller) measured in the same rounds, for before/after.
BASE_CLI=""
BASE_TOOLS=()
if [ -n "${BASE_BUILD_DIR:-}" ]; then
    BASE_CLI=$(realpath "$BASE_BUILD_DIR/src/tessarinx-cli")
    BASE_TOOLS=(base)
fi
FETCH=$(realpath "$BUILD_DIR/mgrid/mgrid-fetch")
# The measured default, not whatever the calling shell has set.
unset MGRID_CONNECTIONS TESSARINX_MGRID_LIBRARY

# tmpfs when it has room for 1.5 GiB of sources, 1 GiB of destination and a margin.
make_workdir tessarinx-gridbench $((3 * 1024 * 1024))

NGINX_PID=""
cleanup() {
    stop_nginx
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/src/files" "$WORK/nginx" "$WORK/runs"

echo "== creating source files in $STORAGE"
make_source "$WORK/src/files/small.bin" "$SMALL" tessarinx-grid-512
make_source "$WORK/src/files/big.bin" "$BIG" tessarinx-grid-1024
SUM_SMALL=$(sha256sum "$WORK/src/files/small.bin" | cut -d' ' -f1)
SUM_BIG=$(sha256sum "$WORK/src/files/big.bin" | cut -d' ' -f1)


cat >"$WORK/nginx/nginx.conf" <<EOF
$(nginx_prelude 256)
    server {
        listen $FILE_ADDR:80;
        location /files/ {
            alias $WORK/src/files/;
        }
        # The same files with a per-connection rate, as a loaded public server hands them out.
        location /slow/ {
            alias $WORK/src/files/;
            limit_rate $RATE;
        }
$(lookup_locations big.bin "$BIG" "http://$FILE_ADDR/files/big.bin?k=v")
    }
    server {
        listen $SLOW_ADDR:80;
$(lookup_locations small.bin "$SMALL" "http://$FILE_ADDR/slow/small.bin?k=v")
    }
}
EOF

if ! start_nginx "http://$SLOW_ADDR/mmsv/macdown_client.php"; then
    if grep -q 'bind()' "$WORK/nginx/error.log" 2>/dev/null; then
        echo "(nginx cannot listen on port 80 of $FILE_ADDR/$SLOW_ADDR: this needs root)" >&2
    fi
    exit 1
fi

write_order "$WORK/order.txt"

DEST="$WORK/dest"
ROWS="$WORK/rows.txt"
echo "# case tool round wall_s user_s sys_s cpu_s peak_rss_kib bytes" >"$ROWS"

# run CASE TOOL ROUND: one transfer under GNU time, appended to $ROWS. CASE is limited or unlimited;
# TOOL is curl, aria2c, grid (cli, fast download on), single (cli, fast download off) or fetch
# (mgrid-fetch, the library without the client).
run() {
    local case=$1 tool=$2 round=$3 name size url lookup
    if [ "$case" = limited ]; then
        name=small.bin; size=$SMALL; url="http://$FILE_ADDR/slow/$name"; lookup="http://$SLOW_ADDR"
    else
        name=big.bin; size=$BIG; url="http://$FILE_ADDR/files/$name"; lookup="http://$FILE_ADDR"
    fi
    rm -rf "$DEST" && mkdir -p "$DEST"
    local timefile="$WORK/runs/time" log="$WORK/runs/$case-$tool-$round.log" status=0
    case $tool in
    curl)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" curl -s -o "$DEST/$name" "$url" >"$log" 2>&1 || status=$?
        ;;
    aria2c)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" aria2c --no-conf -q -x8 -s8 --file-allocation=none -d "$DEST" "$url" \
            >"$log" 2>&1 || status=$?
        ;;
    fetch)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" "$FETCH" "$FILE_ADDR:80" "${url#http://"$FILE_ADDR"}" "$DEST/$name" k=v \
            >"$log" 2>&1 || status=$?
        ;;
    grid | single | base)
        local fast=on cli=$CLI
        [ "$tool" = single ] && fast=off
        [ "$tool" = base ] && cli=$BASE_CLI
        # A fresh configuration folder: no stored queue or settings carry over between rounds.
        local config="$WORK/runs/config-$case-$tool-$round"
        mkdir -p "$config"
        XDG_CONFIG_HOME="$config" /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" "$cli" --service-host "$lookup" --service-root "$lookup" \
            --fast-download "$fast" --download-dir "$DEST" --orders "$WORK/order.txt" >"$log" 2>&1 || status=$?
        ;;
    esac
    local got
    got=$(stat -c %s "$DEST/$name" 2>/dev/null || echo 0)
    if [ "$status" != 0 ] || [ "$got" != "$size" ]; then
        echo "$tool ($case, round $round) failed: exit $status, $got of $size bytes; log:" >&2
        tail -5 "$log" >&2
        exit 1
    fi
    # A fast download that fell back to the single connection would be measured as the wrong client.
    if { [ "$tool" = grid ] || [ "$tool" = base ] || [ "$tool" = fetch ]; } && grep -qi 'mgrid:\|not available' "$log"; then
        echo "grid ($case, round $round) reported a library failure or fallback; log:" >&2
        tail -5 "$log" >&2
        exit 1
    fi
    local wall user sys rss cpu
    read -r wall user sys rss <"$timefile"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')
    echo "$case $tool $round $wall $user $sys $cpu $rss $size" >>"$ROWS"
    printf '  %-9s %-6s round %d: %6.2f s wall, %5.2f s CPU, %7d KiB peak RSS\n' \
        "$case" "$tool" "$round" "$wall" "$cpu" "$rss"
}

# verify CASE TOOL: the downloaded file has the source's checksum.
verify() {
    local name=small.bin want=$SUM_SMALL got
    [ "$1" = limited ] || { name=big.bin; want=$SUM_BIG; }
    got=$(sha256sum "$DEST/$name" | cut -d' ' -f1)
    if [ "$got" = "$want" ]; then
        echo "  $1 $2: sha256 matches"
        echo "# verified $1 $2: sha256 matches" >>"$ROWS"
    else
        echo "  $1 $2: SHA256 DIFFERS" >&2
        echo "# verified $1 $2: DIFFERS" >>"$ROWS"
        exit 1
    fi
}

# Rotates the order of the tools each round, so none always runs first on a cooler machine.
rotate() { # round tools...
    local r=$1
    shift
    local list=("$@") n=$# i
    for ((i = 0; i < n; i++)); do
        printf '%s ' "${list[$(((i + r) % n))]}"
    done
}

# The first transfers after the files are made are slower (fresh page cache and tmpfs pages), so one
# unlimited round of each tool goes first and is not counted.
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== warm-up round (not counted)"
COUNTED_ROWS=$ROWS
ROWS="$WORK/warm-up.txt"
for tool in curl aria2c grid single fetch "${BASE_TOOLS[@]}"; do
    run unlimited "$tool" 0
done
ROWS=$COUNTED_ROWS

echo "== $ROUNDS interleaved rounds (storage: $STORAGE; limit_rate $RATE per connection)"
for round in $(seq "$ROUNDS"); do
    limited_tools=(aria2c grid fetch "${BASE_TOOLS[@]}")
    [ "$round" -le "$SINGLE_ROUNDS" ] && limited_tools+=(single)
    for tool in $(rotate "$round" "${limited_tools[@]}"); do
        run limited "$tool" "$round"
        [ "$round" = 1 ] && verify limited "$tool"
    done
    for tool in $(rotate "$round" curl aria2c grid single fetch "${BASE_TOOLS[@]}"); do
        run unlimited "$tool" "$round"
        [ "$round" = 1 ] && verify unlimited "$tool"
    done
done
rm -rf "$DEST"

SUMMARY=$(python3 - "$ROWS" "$RATE" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
# nginx sizes: k and m are binary multiples.
rate_text = sys.argv[2].lower()
cap = 8 * float(rate_text.rstrip("km")) * {"k": 1 / 1024, "m": 1}.get(rate_text[-1], 1 / 2**20)
def col(case, tool, i):
    return [float(r[i]) for r in rows if r[0] == case and r[1] == tool]
WALL, CPU, RSS, BYTES = 3, 6, 7, 8
med = lambda case, tool, i: statistics.median(col(case, tool, i))
mib = lambda case: col(case, "grid", BYTES)[0] / 2**20
rate = lambda case, tool: mib(case) / med(case, tool, WALL)
cpu_gib = lambda case, tool: med(case, tool, CPU) / (mib(case) / 1024)
rss = lambda case, tool: med(case, tool, RSS) / 1024
ok = lambda b: "MET" if b else "MISSED"
out = []
for case, tools in (("limited", ("aria2c", "grid", "single", "fetch", "base")),
                    ("unlimited", ("curl", "aria2c", "grid", "single", "fetch", "base"))):
    note = f", nominal cap of 8 connections {cap:.0f} MiB/s" if case == "limited" else ""
    out.append(f"{case} ({mib(case):.0f} MiB) medians{note}:")
    # With SINGLE_ROUNDS=0 the single-connection client has no rows, without BASE_BUILD_DIR no base.
    for t in (t for t in tools if col(case, t, WALL)):
        n = len(col(case, t, WALL))
        out.append(f"  {t:<7} {med(case, t, WALL):7.2f} s  {rate(case, t):7.1f} MiB/s  "
                   f"{cpu_gib(case, t):5.2f} CPU s/GiB  {rss(case, t):7.1f} MiB peak RSS  ({n} runs)")
r1 = rate("limited", "grid") / rate("limited", "aria2c")
u_single = rate("unlimited", "grid") / rate("unlimited", "single")
u_aria = rate("unlimited", "grid") / rate("unlimited", "aria2c")
u_curl = rate("unlimited", "grid") / rate("unlimited", "curl")
out.append(f"limited   grid/aria2c throughput = {r1:5.2f}  (target >= 1.1)  {ok(r1 >= 1.1)}")
if col("limited", "single", WALL):
    r2 = rate("limited", "grid") / rate("limited", "single")
    out.append(f"limited   grid/single throughput = {r2:5.2f}  (target >= 6)    {ok(r2 >= 6)}")
out.append(f"unlimited grid/single throughput = {u_single:5.2f}  (target >= 1.1)  {ok(u_single >= 1.1)}")
out.append(f"unlimited grid/aria2c throughput = {u_aria:5.2f}  (target >= 1.6)  {ok(u_aria >= 1.6)}")
u_cpu = cpu_gib("unlimited", "grid") / cpu_gib("unlimited", "single")
out.append(f"unlimited grid/single CPU per GiB = {u_cpu:5.2f}  (target <= 1.5)  {ok(u_cpu <= 1.5)}")
peak = max(max(col(case, "grid", RSS)) for case in ("limited", "unlimited")) / 1024
out.append(f"grid peak RSS, highest run       = {peak:5.1f} MiB  (target <= 32) {ok(peak <= 32)}")
out.append(f"unlimited grid/curl throughput   = {u_curl:5.2f}  (not a target)")
for case in ("limited", "unlimited"):
    if col(case, "base", WALL):
        r = rate(case, "grid") / rate(case, "base")
        out.append(f"{case:<9} grid/base throughput   = {r:5.2f}  (this build against BASE_BUILD_DIR)")
        if case == "unlimited":
            for peer in ("single", "aria2c"):
                out.append(f"unlimited base/{peer} throughput = {rate(case, 'base') / rate(case, peer):5.2f}  (before)")
            b_cpu = cpu_gib(case, "base") / cpu_gib(case, "single")
            out.append(f"unlimited base/single CPU per GiB = {b_cpu:5.2f}  (before)")
for case, peer in (("limited", "aria2c"), ("unlimited", "curl")):
    r = rate(case, "fetch") / rate(case, peer)
    out.append(f"{case:<9} library alone (fetch)/{peer} = {r:5.2f}  (not a target)")
for case in ("limited", "unlimited"):
    out.append(f"{case:<9} grid vs aria2c: peak RSS {rss(case, 'grid'):.1f} vs {rss(case, 'aria2c'):.1f} MiB, "
               f"CPU {cpu_gib(case, 'grid'):.2f} vs {cpu_gib(case, 'aria2c'):.2f} s/GiB")
print("\n".join(out))
EOF
)

mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx grid-transfer bench, $(date -u '+%Y-%m-%d %H:%M:%SZ')"
    echo "cpus: $(nproc); model: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); kernel: $(uname -r);" \
        "load average at start: $LOAD_AT_START, at end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "nginx: $(nginx -v 2>&1 | sed 's/.*nginx\///'); curl: $(curl --version | awk 'NR==1 {print $2}');" \
        "aria2c: $(aria2c --version | awk 'NR==1 {print $3}'); libcurl: $(curl --version | awk 'NR==1 {print $4}')"
    echo "storage: $STORAGE; rounds: $ROUNDS ($SINGLE_ROUNDS with the single-connection client);" \
        "limit_rate: $RATE per connection; grid connections: default"
    echo
    echo "$SUMMARY"
    echo
    cat "$ROWS"
} >"$RESULTS"

echo
echo "$SUMMARY"
echo "load average at start: $LOAD_AT_START, at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(raw rows and machine info: $RESULTS)"

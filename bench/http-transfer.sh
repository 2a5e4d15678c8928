#!/usr/bin/env bash
# HTTP transfer from nginx on loopback: tessarinx-cli against curl, interleaved rounds, 1 GiB for speed
# and CPU (direct, through a redirect, and two files on one kept-alive connection), 4 GiB for the memory
# ceiling. Writes bench/results/http-transfer.txt and prints a summary.
#
#   bash bench/http-transfer.sh            # ROUNDS=5 BIG_ROUNDS=2 by default
#   ROUNDS=9 bash bench/http-transfer.sh
#   LOAD=15 bash bench/http-transfer.sh    # the same with 15 busy loops competing for the CPUs
#
# Only 127.0.0.1 is used; nginx is started with its own config and stopped on exit.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
ROUNDS=${ROUNDS:-5}
BIG_ROUNDS=${BIG_ROUNDS:-2}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}   # seconds any one transfer may take before it is killed
LOAD=${LOAD:-0}                   # busy loops run beside the transfers (a loaded desktop)
BUILD_DIR=${BUILD_DIR:-build/bench-release}
CLI="$BUILD_DIR/src/tessarinx-cli"
RESULTS=${RESULTS:-bench/results/http-transfer.txt}
GIB=$((1024 * 1024 * 1024))

for tool in nginx curl openssl /usr/bin/time python3 cmp; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "== building tessarinx-cli (Release) in $BUILD_DIR"
# Only the core and the command-line client are needed, not the desktop application.
cmake --preset release -B "$BUILD_DIR" -DTESSARINX_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 6 --target tessarinx-cli >/dev/null
CLI=$(realpath "$CLI")

# tmpfs when it has room for 1 + 4 GiB of sources, 4 GiB of destination and a margin.
make_workdir tessarinx-bench $((10 * 1024 * 1024))

NGINX_PID=""
LOAD_PIDS=()
cleanup() {
    for pid in "${LOAD_PIDS[@]}" $NGINX_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/src" "$WORK/nginx" "$WORK/runs"
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== creating source files in $STORAGE"
make_source "$WORK/src/bench.bin" "$GIB" tessarinx-bench-1
make_source "$WORK/src/big.bin" $((4 * GIB)) tessarinx-bench-4

read -r PORT1 PORT4 PORTR PORTK < <(free_ports 4)

# One service per case: the file-info answer is static text, so each port describes its own files. The
# address may go through a redirect (/moved/); with a count, one order holds that many files that share
# the address, so the later ones come over the connection the first one left open.
server_block() { # port name size address-folder [count]
    cat <<EOF
    server {
        listen 127.0.0.1:$1;
        keepalive_requests 10000;
$(lookup_locations "$2" "$3" "http://127.0.0.1:$1/$4/$2" "${5:-1}")
        location /files/ {
            alias $WORK/src/;
        }
        location /moved/ {
            rewrite ^/moved/(.*)\$ /files/\$1 redirect;
        }
    }
EOF
}

cat >"$WORK/nginx/nginx.conf" <<EOF
$(nginx_prelude 64)
$(server_block "$PORT1" bench.bin "$GIB" files)
$(server_block "$PORT4" big.bin $((4 * GIB)) files)
$(server_block "$PORTR" bench.bin "$GIB" moved)
$(server_block "$PORTK" bench.bin "$GIB" files 2)
}
EOF

start_nginx "http://127.0.0.1:$PORT4/mmsv/macdown_client.php" || exit 1

write_order "$WORK/order.txt"
write_order "$WORK/order-2.txt" 2

DEST="$WORK/dest"
ROWS="$WORK/rows.txt"
echo "# tool size_gib round wall_s user_s sys_s cpu_s peak_rss_kib" >"$ROWS"

# run TOOL SIZE_GIB ROUND: one transfer under GNU time, appended to $ROWS. TOOL is curl or cli, alone,
# with -redirect (1 GiB through a redirect) or with -keep (two 1 GiB files on one connection; SIZE_GIB 2).
run() {
    local tool=$1 size=$2 round=$3 port name order="$WORK/order.txt"
    case $tool in
    *-redirect) port=$PORTR name=bench.bin ;;
    *-keep) port=$PORTK name=bench.bin order="$WORK/order-2.txt" ;;
    *) if [ "$size" = 1 ]; then port=$PORT1 name=bench.bin; else port=$PORT4 name=big.bin; fi ;;
    esac
    local url="http://127.0.0.1:$port/files/$name"
    rm -rf "$DEST" && mkdir -p "$DEST"
    local timefile="$WORK/runs/time" log="$WORK/runs/$tool-$size-$round.log"
    case $tool in
    curl)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" curl -s -o "$DEST/$name" "$url" >"$log" 2>&1
        ;;
    curl-redirect)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" curl -s -L -o "$DEST/$name" "http://127.0.0.1:$port/moved/$name" >"$log" 2>&1
        ;;
    curl-keep)
        /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" curl -s -o "$DEST/$name-1" "$url" -o "$DEST/$name-2" "$url" >"$log" 2>&1
        ;;
    cli*)
        # A fresh configuration folder: no stored queue or settings carry over between rounds.
        local config="$WORK/runs/config-$tool-$size-$round"
        mkdir -p "$config"
        XDG_CONFIG_HOME="$config" /usr/bin/time -f '%e %U %S %M' -o "$timefile" \
            timeout "$RUN_TIMEOUT" "$CLI" --service-host "http://127.0.0.1:$port" \
            --service-root "http://127.0.0.1:$port" --fast-download off --download-dir "$DEST" \
            --orders "$order" >"$log" 2>&1
        ;;
    esac || { echo "$tool ($size GiB, round $round) failed; log:" >&2; tail -5 "$log" >&2; exit 1; }
    local wall user sys rss cpu
    read -r wall user sys rss <"$timefile"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')
    echo "$tool $size $round $wall $user $sys $cpu $rss" >>"$ROWS"
    printf '  %-13s %d GiB round %d: %6.2f s wall, %5.2f s CPU, %7d KiB peak RSS\n' \
        "$tool" "$size" "$round" "$wall" "$cpu" "$rss"
}

# verify TOOL SIZE_GIB: the downloaded file (or both of a -keep run) is byte-identical to the source.
verify() {
    local name=bench.bin files ok=1 f
    [ "$2" = 4 ] && name=big.bin
    files="$DEST/$name"
    [ "$2" = 2 ] && files="$DEST/$name-1 $DEST/$name-2"
    for f in $files; do cmp -s "$f" "$WORK/src/$name" || ok=0; done
    if [ $ok = 1 ]; then
        echo "  $1 $2 GiB: content identical"
        echo "# verified $1 $2 GiB: identical" >>"$ROWS"
    else
        echo "  $1 $2 GiB: CONTENT DIFFERS" >&2
        echo "# verified $1 $2 GiB: DIFFERS" >>"$ROWS"
        exit 1
    fi
}

# The first transfers after the files are made are slower than any later ones (fresh page cache and
# tmpfs pages), so one round of each tool and size goes first and is not counted.
echo "== warm-up round (not counted)"
COUNTED_ROWS=$ROWS
ROWS="$WORK/warm-up.txt"
for size in 1 4; do
    run curl "$size" 0
    run cli "$size" 0
done
ROWS=$COUNTED_ROWS

if [ "$LOAD" -gt 0 ]; then
    echo "== starting $LOAD busy loops"
    for _ in $(seq "$LOAD"); do
        # Bounded even if this script is killed without its trap running.
        timeout 1800 sh -c 'while :; do :; done' &
        LOAD_PIDS+=($!)
    done
fi

echo "== 1 GiB, $ROUNDS interleaved rounds (storage: $STORAGE)"
for round in $(seq "$ROUNDS"); do
    for pair in "curl cli" "curl-redirect cli-redirect" "curl-keep cli-keep"; do
        read -r first second <<<"$pair"
        # Alternate which tool goes first, so neither always runs on a warmer machine.
        if [ $((round % 2)) = 1 ]; then order="$first $second"; else order="$second $first"; fi
        for tool in $order; do
            size=1
            case $tool in *-keep) size=2 ;; esac
            run "$tool" "$size" "$round"
            [ "$round" = 1 ] && verify "$tool" "$size"
        done
    done
done

echo "== 4 GiB, $BIG_ROUNDS interleaved rounds (memory ceiling)"
for round in $(seq "$BIG_ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then order="curl cli"; else order="cli curl"; fi
    for tool in $order; do
        run "$tool" 4 "$round"
        [ "$round" = 1 ] && [ "$tool" = cli ] && verify "$tool" 4
    done
done
rm -rf "$DEST"

SUMMARY=$(python3 - "$ROWS" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
def col(tool, size, i):
    return [float(r[i]) for r in rows if r[0] == tool and r[1] == str(size)]
# Without 4 GiB rounds (BIG_ROUNDS=0) their figures are left out.
med = lambda tool, size, i: statistics.median(col(tool, size, i)) if col(tool, size, i) else float("nan")
WALL, CPU, RSS = 3, 6, 7
c_wall, q_wall = med("curl", 1, WALL), med("cli", 1, WALL)
c_cpu, q_cpu = med("curl", 1, CPU), med("cli", 1, CPU)
q_rss1, q_rss4 = med("cli", 1, RSS) / 1024, med("cli", 4, RSS) / 1024
q_rss_max = max(col("cli", 1, RSS) + col("cli", 4, RSS) + col("cli-redirect", 1, RSS) + col("cli-keep", 2, RSS)) / 1024
c_rss1 = med("curl", 1, RSS) / 1024
c_wall4, q_wall4 = med("curl", 4, WALL), med("cli", 4, WALL)
tput = c_wall / q_wall
cpu = q_cpu / c_cpu
ok = lambda b: "MET" if b else "MISSED"
# Through a redirect and on a kept-alive connection: the same ratio, and their memory counts too.
r_tput = med("curl-redirect", 1, WALL) / med("cli-redirect", 1, WALL)
k_tput = med("curl-keep", 2, WALL) / med("cli-keep", 2, WALL)
r_rss, k_rss = med("cli-redirect", 1, RSS) / 1024, med("cli-keep", 2, RSS) / 1024
print(f"1 GiB medians      curl: {c_wall:.2f} s ({1024 / c_wall:.0f} MiB/s), {c_cpu:.2f} CPU s, {c_rss1:.1f} MiB RSS")
print(f"                   cli : {q_wall:.2f} s ({1024 / q_wall:.0f} MiB/s), {q_cpu:.2f} CPU s, {q_rss1:.1f} MiB RSS")
if col("cli", 4, RSS):
    print(f"4 GiB medians      curl: {c_wall4:.2f} s; cli: {q_wall4:.2f} s, {q_rss4:.1f} MiB RSS")
print(f"throughput ratio   cli/curl = {tput:.2f}   (target >= 1.00)  {ok(tput >= 1.0)}")
print(f"CPU s/GiB ratio    cli/curl = {cpu:.2f}   (target <= 1.00)  {ok(cpu <= 1.0)}")
print(f"through a redirect cli/curl = {r_tput:.2f}   (target >= 1.00)  {ok(r_tput >= 1.0)}; cli {r_rss:.1f} MiB RSS")
print(f"kept alive, 2 GiB  cli/curl = {k_tput:.2f}   (target >= 1.00)  {ok(k_tput >= 1.0)}; cli {k_rss:.1f} MiB RSS")
# Flat: the 4 GiB median within 8 MiB of the 1 GiB one. The ceiling is judged on the worst round.
if col("cli", 4, RSS):
    print(f"cli peak RSS       median 1 GiB {q_rss1:.1f} MiB, 4 GiB {q_rss4:.1f} MiB   (flat)  {ok(q_rss4 - q_rss1 <= 8)}")
print(f"cli peak RSS       worst round {q_rss_max:.1f} MiB   (target <= 64 MiB)  {ok(q_rss_max <= 64)}")
EOF
)

mkdir -p "$(dirname "$RESULTS")"
{
    echo "# tessarinx http-transfer bench, $(date -u '+%Y-%m-%d %H:%M:%SZ')"
    echo "cpus: $(nproc); model: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
    echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); kernel: $(uname -r)"
    echo "qt: $(qtpaths6 --qt-version 2>/dev/null || dpkg-query -W -f '${Version}' libqt6core6 2>/dev/null || echo unknown)"
    echo "nginx: $(nginx -v 2>&1 | sed 's/.*nginx\///'); curl: $(curl --version | awk 'NR==1 {print $2}')"
    echo "storage: $STORAGE; rounds: $ROUNDS (1 GiB), $BIG_ROUNDS (4 GiB); busy loops beside: $LOAD"
    echo "load average at start: $LOAD_AT_START"
    echo
    echo "$SUMMARY"
    echo
    cat "$ROWS"
} >"$RESULTS"

echo
echo "$SUMMARY"
echo "(raw rows and machine info: $RESULTS)"

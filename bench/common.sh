# Shared by the transfer benchmarks: sourced, not run.

# make_workdir PREFIX NEED_KIB: WORK on tmpfs when it has room for NEED_KIB and the memory to back it,
# otherwise a temporary folder on disk; STORAGE says which.
make_workdir() {
    local need_kib=$2 shm_avail mem_avail
    shm_avail=$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}' || echo 0)
    mem_avail=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
    if [ "${shm_avail:-0}" -ge "$need_kib" ] && [ "$mem_avail" -ge $((need_kib + 2 * 1024 * 1024)) ]; then
        WORK=$(mktemp -d "/dev/shm/$1.XXXXXX")
        STORAGE="tmpfs (/dev/shm)"
    else
        WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
        STORAGE="disk ($(df -P "$WORK" | awk 'NR==2 {print $1}'))"
    fi
}

# make_source FILE BYTES PASSPHRASE: AES-CTR over zeros, incompressible bytes at several GB/s. openssl ends
# on SIGPIPE when head has enough, so the pipeline's status is not checked; the size is.
make_source() {
    (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:$3" -in /dev/zero 2>/dev/null | head -c "$2" >"$1")
    [ "$(stat -c %s "$1")" = "$2" ] || { echo "could not create $1" >&2; exit 1; }
}

# nginx_prelude CONNECTIONS: the top of an nginx.conf up to the opening of its http block: one process in
# the foreground, so the script owns and stops it, everything kept under $WORK/nginx.
nginx_prelude() {
    cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections $1; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    types { application/octet-stream bin; }
CONF
}

# lookup_locations NAME SIZE URL [COUNT]: the two client endpoints as static answers describing one file,
# or COUNT files NAME-1 … NAME-COUNT (file numbers 1 … COUNT) that all have the download address URL.
lookup_locations() {
    local count=${4:-1} entries
    entries=$(python3 - "$1" "$2" "$count" <<'PY'
import json, sys
name, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = [name] if count == 1 else [f"{name}-{i}" for i in range(1, count + 1)]
print(json.dumps([{"fileno": str(i), "real_name": n, "temp_name": n, "file_size": size, "folder_name": ""}
                  for i, n in enumerate(names, 1)], separators=(",", ":")))
PY
)
    # A long answer does not fit in an nginx parameter: it is a file, served to the POST through the
    # redirect that nginx makes for its own 405 answer (a static file refuses POST).
    local answer
    answer="$WORK/nginx/fileinfo-$(echo "$entries" | md5sum | cut -c1-12).json"
    echo "{\"code\":\"0000\",\"fileinfo\":$entries}" >"$answer"
    cat <<CONF
        location = /mmsv/macdown_client.php {
            default_type application/json;
            alias $answer;
            error_page 405 =200 \$uri;
        }
        location = /mmsv/macdown_client_v2.php {
            default_type application/json;
            return 200 '{"code":"0000","fileinfo":[{"url":"$3"}]}';
        }
CONF
}

# write_order FILE [COUNT]: the order the page would send for file numbers 1 … COUNT, percent-encoded.
write_order() {
    python3 - "${2:-1}" >"$1" <<'PY'
import json, sys, urllib.parse
def entry(fileno):
    e = {k: "x" for k in ("path", "hash", "downchk", "mureka_log", "cooperation_idx", "price", "uploader",
                          "chkadmin", "title", "code_cate2", "content_id")}
    e.update(userid="bench", fileno=str(fileno), bbs_ho="1")
    return e
order = {"code": "REQ_DOWNLOAD", "userid": "bench", "userpw": "x",
         "fileinfo": [entry(i) for i in range(1, int(sys.argv[1]) + 1)]}
print(urllib.parse.quote(json.dumps(order, separators=(",", ":")), safe=""))
PY
}

# free_ports N: N loopback TCP ports that were free a moment ago, on one line.
free_ports() {
    python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
for s in socks:
    s.close()
PY
}

# start_nginx URL: nginx on $WORK/nginx/nginx.conf in the background (its pid in NGINX_PID), waiting up to
# 5 s until URL answers a POST. When nginx has ended, its log goes to stderr, NGINX_PID is emptied and the
# call fails.
start_nginx() {
    nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
    NGINX_PID=$!
    for _ in $(seq 50); do
        curl -s -o /dev/null "$1" -d x && break
        kill -0 "$NGINX_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$NGINX_PID" 2>/dev/null && return 0
    cat "$WORK/nginx/error.log" >&2
    NGINX_PID=""
    return 1
}

# stop_nginx: ends the nginx of start_nginx, if one runs.
stop_nginx() {
    if [ -n "${NGINX_PID:-}" ]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
}

#!/usr/bin/env bash
# serve-cores.sh N [tavrin options]: one server process per core behind nginx.
#
# Starts N tavrin processes, process i pinned to core i with one inference
# thread, on consecutive local ports, and Debian's nginx in front on the public
# address (--host/--port of the options, default 127.0.0.1:5050). A process that
# dies is started again, and nginx sends the requests it held to another process
# (every route answers from its request alone, so POST is retried too); SIGINT or
# SIGTERM stops everything and exits 0.
#
# The processes share one copy of the model's weights: one of them writes the
# model's shared form into the user's cache (the weights pre-packed for this
# processor, in a read-only file every process maps) while the others wait for
# it, then all map the same pages. A process that finds the form damaged writes
# it again, so processes started again after a fault do not meet it again.
#
# Environment: TAVRIN_BIN (default build/tavrin), TAVRIN_FIRST_PORT (first local
# port, default public port + 1), TAVRIN_START_TIMEOUT (seconds a process may
# take to answer /healthcheck, default 120), TAVRIN_SHARED_WEIGHTS (1, the
# default: the shared form; 0: each process loads its own copy, as a lone server does).
# Without --log (or TAVRIN_LOG) the processes log warnings: a process that falls
# back to its own copy of the weights says so.
#
# --share-cores: no nginx and no core of its own. Every process listens on the
# public port itself (SO_REUSEPORT: the kernel spreads the connections), all of
# them on cores 0..N-1, and each holds the model twice on the same mapped
# weights: one inference thread, and N threads that spin only during a run.
# A small board in the script's private folder (TAVRIN_CORE_BOARD, a slot each:
# TAVRIN_CORE_SLOT=i/N) says which processes compute: a run that has the
# machine to itself takes the N threads, any other runs on one, so a lone
# request has every core and under load each process has one, as pinned
# processes do, without the proxy's hop. A process that holds two connections
# more than another closes one after an answer, so kept connections even out.
# A process that dies loses the requests it held (nginx's mode sends them to
# another process); it is started again all the same, on its slot.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAVRIN="${TAVRIN_BIN:-$ROOT/build/tavrin}"
START_TIMEOUT="${TAVRIN_START_TIMEOUT:-120}"
BODY_LIMIT=1000000  # the server's own JSON body limit
export TAVRIN_SHARED_WEIGHTS="${TAVRIN_SHARED_WEIGHTS:-1}"

say() { echo "serve-cores: $*"; }
die() { echo "serve-cores: $*" >&2; exit 1; }

usage() {
  echo "usage: $0 N [--share-cores] [tavrin options]   (N processes on cores 0..N-1; --host/--port set the public address)" >&2
  exit 2
}

[[ $# -ge 1 && "$1" =~ ^[1-9][0-9]*$ ]] || usage
N="$1"; shift
cores="$(nproc --all 2>/dev/null || echo 1)"
((N <= cores)) || say "warning: $N processes on $cores logical processors; the last ones share a core"

# The public address is nginx's; core, threads, host and port of each process are ours.
host=127.0.0.1
port=5050
opts=()
log_given=0
share=0
[[ -n "${TAVRIN_LOG:-}" ]] && log_given=1
while (($#)); do
  case "$1" in
    -p|--port) (($# >= 2)) || usage; port="$2"; shift 2 ;;
    --port=*) port="${1#*=}"; shift ;;
    -h|--host) (($# >= 2)) || usage; host="$2"; shift 2 ;;
    --host=*) host="${1#*=}"; shift ;;
    -c|--core|-t|--threads) (($# >= 2)) || usage; say "ignoring $1 $2: the script sets each process's cores and threads"; shift 2 ;;
    --core=*|--threads=*) say "ignoring $1: the script sets each process's cores and threads"; shift ;;
    --share-cores) share=1; shift ;;
    -l|--log|--log=*) log_given=1; opts+=("$1"); shift ;;
    *) opts+=("$1"); shift ;;
  esac
done
((log_given)) || opts+=(--log warn)
[[ "$port" =~ ^[0-9]+$ ]] && ((port >= 1 && port <= 65535)) || die "bad public port: $port"
first="${TAVRIN_FIRST_PORT:-$((port + 1))}"
[[ "$first" =~ ^[0-9]+$ ]] && ((first >= 1 && first + N - 1 <= 65535)) || die "bad first local port: $first"
[[ -x "$TAVRIN" ]] || die "no server at $TAVRIN (run make build, or set TAVRIN_BIN)"
command -v curl >/dev/null || die "curl is needed for the health checks (apt-get install curl)"

listen="$host"
[[ "$host" == *:* && "$host" != \[* ]] && listen="[$host]"
if ((share)); then
  # The processes print their start-up lines into files here until they are ready.
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-cores.XXXXXX")" || die "cannot create a working folder"
else
# nginx from Debian, installed on first use like the rest of the setup.
NGINX="$(command -v nginx || true)"
[[ -z "$NGINX" && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx
if [[ -z "$NGINX" ]]; then
  ((EUID == 0)) || die "nginx is not installed (run as root once to install it, or apt-get install nginx)"
  say "installing nginx from Debian"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends nginx >/dev/null || die "could not install nginx"
  NGINX=/usr/sbin/nginx
fi

# A private prefix: config, logs, pid and temporary files; never /etc/nginx.
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-cores.XXXXXX")" || die "cannot create a working folder"
chmod 755 "$WORK"  # nginx's workers drop root and must reach their temporary folders

{
  echo "worker_processes 1;"
  echo "daemon off;"
  echo "pid $WORK/nginx.pid;"
  echo "error_log $WORK/error.log warn;"
  echo "events { worker_connections 1024; }"
  echo "http {"
  echo "  access_log off;"
  echo "  server_tokens off;"
  echo "  client_body_temp_path $WORK/client_body;"
  echo "  proxy_temp_path $WORK/proxy;"
  echo "  fastcgi_temp_path $WORK/fastcgi;"
  echo "  uwsgi_temp_path $WORK/uwsgi;"
  echo "  scgi_temp_path $WORK/scgi;"
  echo "  client_max_body_size $BODY_LIMIT;"
  echo "  client_body_buffer_size $BODY_LIMIT;"
  # The length a body over the limit announced; one over the limit when it came in chunks.
  echo "  map \$http_content_length \$tavrin_refused_length { \"\" $((BODY_LIMIT + 1)); default \$http_content_length; }"
  echo "  upstream tavrin {"
  echo "    least_conn;"
  for ((i = 0; i < N; i++)); do
    echo "    server 127.0.0.1:$((first + i)) max_fails=1 fail_timeout=1s;"
  done
  echo "    keepalive $((N * 4));"
  echo "  }"
  echo "  server {"
  echo "    listen $listen:$port;"
  echo "    proxy_http_version 1.1;"
  echo "    proxy_set_header Connection \"\";"
  echo "    proxy_set_header Host \$http_host;"
  echo "    proxy_connect_timeout 2s;"
  # A process that died before answering: the request goes to another one, POST
  # included, since no route changes anything; a process that answered is never asked twice.
  echo "    proxy_next_upstream error timeout non_idempotent;"
  echo "    proxy_next_upstream_tries $((N + 1));"
  echo "    proxy_read_timeout 300s;"
  # A body over the limit is not kept: the server gets the head alone, with the length
  # announced, and answers as it answers such a request directly (each route its own way;
  # it reads no body over the limit either).
  echo "    error_page 413 = @too_large;"
  echo "    location @too_large {"
  echo "      proxy_pass http://tavrin;"
  echo "      proxy_pass_request_body off;"
  echo "      proxy_set_header Content-Length \$tavrin_refused_length;"
  echo "      proxy_set_header Connection \"\";"
  echo "      proxy_set_header Host \$http_host;"
  echo "    }"
  echo "    location = /healthcheck { proxy_read_timeout 10s; proxy_pass http://tavrin; }"
  echo "    location / { proxy_pass http://tavrin; }"
  echo "  }"
  echo "}"
} >"$WORK/nginx.conf"
fi

declare -a pids starts
nginx_pid=""
stopping=0

start_process() {  # index
  local i="$1"
  if ((share)); then
    local pin=() core=()
    command -v taskset >/dev/null && pin=(taskset -c "0-$((N - 1))")
    # With one thread the server pins itself, to the last core unless told.
    ((N == 1)) && core=(--core 0)
    TAVRIN_REUSE_PORT=1 TAVRIN_CORE_BOARD="$WORK/board" \
      TAVRIN_CORE_SLOT="$i/$N" "${pin[@]}" "$TAVRIN" "${opts[@]}" --host "$host" --port "$port" \
      --threads "$N" "${core[@]}" </dev/null >"$WORK/out.$i" &
  else
    "$TAVRIN" "${opts[@]}" --host 127.0.0.1 --port "$((first + i))" --core "$i" --threads 1 </dev/null &
  fi
  pids[i]=$!
  starts[i]=$SECONDS
}

start_nginx() {
  "$NGINX" -e "$WORK/error.log" -p "$WORK" -c "$WORK/nginx.conf" </dev/null &
  nginx_pid=$!
}

stop_all() {
  stopping=1
  local p
  # SIGTERM lets each process finish its running request; SIGQUIT drains nginx.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null
  [[ -n "${ticker:-}" ]] && kill "$ticker" 2>/dev/null
  wait
  rm -rf "$WORK"
}

on_signal() {
  say "stopping"
  stop_all
  say "stopped"
  exit 0
}
trap on_signal INT TERM
# Whatever else ends the script (a fault in it) stops the processes too, so none is left
# serving on the port without its supervisor.
on_exit() { ((stopping)) || stop_all; }
trap on_exit EXIT

fail_start() {
  echo "serve-cores: $*" >&2
  [[ -s "$WORK/error.log" ]] && cat "$WORK/error.log" >&2
  stop_all
  exit 1
}

healthy() { curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$1/healthcheck"; }

((share)) || "$NGINX" -e "$WORK/error.log" -p "$WORK" -c "$WORK/nginx.conf" -t -q || fail_start "the nginx configuration was refused"

# Shared port: a process is ready once it says so (it listens before it prints that).
ready() {  # index
  if ((share)); then grep -q "server ready" "$WORK/out.$1" 2>/dev/null; else healthy "$((first + $1))"; fi
}

wait_healthy() {  # first last
  local i
  for ((i = $1; i <= $2; i++)); do
    until ready "$i"; do
      kill -0 "${pids[i]}" 2>/dev/null || { wait "${pids[i]}"; fail_start "the process for core $i ended at start with status $?"; }
      ((SECONDS - starts[i] < START_TIMEOUT)) || fail_start "the process for core $i did not answer within ${START_TIMEOUT}s"
      sleep 0.1
    done
  done
}

# All at once: with the shared form, one process writes it when it is missing while the rest
# wait on its lock, then map it.
for ((i = 0; i < N; i++)); do start_process "$i"; done
wait_healthy 0 $((N - 1))

if ((share)); then
  cat "$WORK/out.0"
  say "serving http://$listen:$port/ with $N processes sharing cores 0..$((N - 1)) on one port (pids ${pids[*]})"
else
start_nginx
probe="$listen"
[[ "$host" == 0.0.0.0 ]] && probe=127.0.0.1
[[ "$host" == "::" ]] && probe="[::1]"
nginx_start=$SECONDS
until curl -s -o /dev/null --max-time 2 "http://$probe:$port/healthcheck"; do
  kill -0 "$nginx_pid" 2>/dev/null || { wait "$nginx_pid"; fail_start "nginx ended at start with status $?"; }
  ((SECONDS - nginx_start < 30)) || fail_start "nginx did not answer on $listen:$port within 30s"
  sleep 0.1
done
say "serving http://$listen:$port/ with $N processes on cores 0..$((N - 1)), local ports $first..$((first + N - 1)) (pids ${pids[*]}, nginx $nginx_pid)"
fi

# Supervise: start again whatever ends, waiting a little after a quick failure. Processes that
# end together may be reported by one wait, and bash reports a death by a signal that comes
# outside the wait itself, so no wait reports it: after each wait, and each second (a ticker
# ends the wait), every process is looked at.
ticker=""
tick() {
  sleep 1 </dev/null &
  ticker=$!
}

ended_status() {  # pid ended status: sets st to the status of a process that is no more, else to ""
  st=""
  if [[ "$1" == "$2" ]]; then
    st="$3"
  elif ! kill -0 "$1" 2>/dev/null; then
    wait "$1" 2>/dev/null
    st=$?
  fi
}

tick
while :; do
  ended=""
  wait -n -p ended
  status=$?
  ((stopping)) && break
  [[ "$ended" == "$ticker" ]] && tick
  st=""
  [[ -n "$nginx_pid" ]] && ended_status "$nginx_pid" "$ended" "$status"
  if [[ -n "$st" ]]; then
    say "nginx (pid $nginx_pid) ended with status $st; starting it again"
    sleep 1
    start_nginx
  fi
  for ((i = 0; i < N; i++)); do
    ended_status "${pids[i]}" "$ended" "$status"
    [[ -n "$st" ]] || continue
    old="${pids[i]}"
    ((SECONDS - starts[i] < 10)) && sleep 2
    start_process "$i"
    say "the process for core $i (pid $old) ended with status $st; started again as pid ${pids[i]}"
  done
done

#!/usr/bin/env bash
# make image-check: runs the built image the way a container runtime would and checks it
# against deploy/ as kubectl renders it. One line per check; the status is 1 when any fails.
#
# Runs the image's ENTRYPOINT as its USER with the host's network: with docker or podman when
# one works here, otherwise with `buildah run --isolation chroot` (needs root).
#   1. models/demo at /models, the image's CMD: /healthcheck answers, also through the image's
#      own HEALTHCHECK; the server runs as the image's uid; that uid can write nowhere but its
#      home (model cache, imported export) and /tmp; SIGTERM ends it with status 0 within the
#      pod's grace period.
#   2. An export (config.json, tokenizer.json, model.onnx) at /export, the Deployment's args:
#      it is imported at start and served; probes' path and port answer; peak memory fits
#      the pod's limit; SIGTERM again.
#   3. `kubectl kustomize deploy/`: tests/deploy/check_deploy.py's checks on the rendered
#      objects, then port, probes, user, command line, mounts and resources against the image.
#
#   TAVRIN_IMAGE       image name (tavrin:0.9.9)
#   TAVRIN_IMAGE_TOOL  docker, podman or buildah instead of the first that works
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
IMAGE="${TAVRIN_IMAGE:-tavrin:0.9.9}"
DEMO="$ROOT/models/demo"
EXPORT_FROM="$ROOT/tests/models/sequence-classification"
START_SECONDS=120

failures=0
ok() { printf 'check: %-34s ok   %s\n' "$1" "${2:-}"; }
bad() { printf 'check: %-34s FAIL %s\n' "$1" "${2:-}"; failures=$((failures + 1)); }
die() { printf 'image-check: %s\n' "$*" >&2; exit 1; }

if [[ -n "${TAVRIN_IMAGE_TOOL:-}" ]]; then TOOL="$TAVRIN_IMAGE_TOOL"
elif command -v docker >/dev/null && docker info >/dev/null 2>&1; then TOOL=docker
elif command -v podman >/dev/null && podman info >/dev/null 2>&1; then TOOL=podman
elif command -v buildah >/dev/null; then TOOL=buildah
else die "no docker or podman that answers, and no buildah"; fi
command -v kubectl >/dev/null || die "kubectl is needed to render deploy/ (kubectl kustomize)"

work="$(mktemp -d /var/tmp/tavrin-image-check.XXXXXX)"
chmod 0755 "$work"
ctr=""
run_pid=""
cleanup() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then kill -KILL "$run_pid" 2>/dev/null || true; fi
  case "$TOOL" in
    buildah) [[ -z "$ctr" ]] || buildah rm "$ctr" >/dev/null 2>&1 || true ;;
    *) [[ -z "$ctr" ]] || "$TOOL" rm -f "$ctr" >/dev/null 2>&1 || true ;;
  esac
  rm -rf "$work"
}
trap cleanup EXIT

# --- The image's own configuration -------------------------------------------------------
case "$TOOL" in
  buildah) buildah inspect --type image "$IMAGE" >"$work/inspect.json" 2>/dev/null ||
    die "no image $IMAGE (make image)" ;;
  *) "$TOOL" image inspect "$IMAGE" >"$work/inspect.json" 2>/dev/null || die "no image $IMAGE (make image)" ;;
esac
python3 - "$work/inspect.json" >"$work/config.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
if isinstance(data, list):
    data = data[0]
c = data.get("Docker", {}).get("config") or data.get("Config") or data.get("OCIv1", {}).get("config") or {}
json.dump({k: c.get(k) for k in ("Entrypoint", "Cmd", "User", "Env", "ExposedPorts", "Healthcheck", "WorkingDir")},
          sys.stdout)
EOF
cfg() { python3 -c "import json,sys; v=json.load(open('$work/config.json')).get('$1'); print(' '.join(v) if isinstance(v, list) else (v or ''))"; }
ENTRYPOINT="$(cfg Entrypoint)"
CMD="$(cfg Cmd)"
USER_SPEC="$(cfg User)"
HEALTH="$(python3 -c "import json; t=(json.load(open('$work/config.json')).get('Healthcheck') or {}).get('Test') or []; print(t[1] if len(t) > 1 else '')")"
echo "image-check: $IMAGE with $TOOL: entrypoint [$ENTRYPOINT] cmd [$CMD] user $USER_SPEC"
[[ -n "$ENTRYPOINT" ]] || die "the image has no ENTRYPOINT"

# --- Deploy/ as kubectl renders it ----------------------------------------------------------
kubectl kustomize "$ROOT/deploy" >"$work/rendered.yaml" || die "kubectl kustomize deploy/ failed"
python3 - "$work/rendered.yaml" >"$work/pod.env" <<'EOF'
import shlex, sys, yaml
docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
dep = next(d for d in docs if d["kind"] == "Deployment")
pod = dep["spec"]["template"]["spec"]
c = pod["containers"][0]
pre = c.get("lifecycle", {}).get("preStop", {}).get("exec", {}).get("command", [])
pre_s = int(pre[1]) if len(pre) == 2 and pre[0] == "sleep" else 0
print("POD_ARGS=%s" % shlex.quote(" ".join(c.get("args", []))))
print("POD_GRACE=%d" % (int(pod.get("terminationGracePeriodSeconds", 30)) - pre_s))
EOF
# shellcheck disable=SC1091
. "$work/pod.env"

# --- An export to import: a sequence classifier as an export tool writes it --------------
mkdir -p "$work/export"
cp "$EXPORT_FROM/tokenizer.json" "$work/export/"
cp "$EXPORT_FROM/model-optimized.onnx" "$work/export/model.onnx"
python3 - "$EXPORT_FROM/config.json" "$work/export/config.json" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
for k in ("name", "source"):
    c.pop(k, None)
c["_name_or_path"] = "tavrin-check/exported-classifier"
json.dump(c, open(sys.argv[2], "w"), indent=2)
EOF
chmod -R a+rX "$work/export"
mkdir -p "$work/empty"

# --- Running the image ------------------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# With the host's network the image's port may be taken here; then another one is used.
with_port() { # ARGS... -> args with --port replaced by $PORT
  local out=() prev=""
  for a in "$@"; do
    if [[ "$prev" == --port ]]; then out+=("$PORT"); else out+=("$a"); fi
    prev="$a"
  done
  printf '%s\n' "${out[@]}"
}

descendant_named() { # PID NAME -> pid of a descendant process with that command name
  local p kids
  kids="$(ps -o pid= --ppid "$1" 2>/dev/null || true)"
  for p in $kids; do
    if [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == "$2" ]]; then echo "$p"; return 0; fi
    descendant_named "$p" "$2" && return 0
  done
  return 1
}

MOUNTS=()
start() { # LOG ARGS...: runs the entrypoint with ARGS in the background
  local log="$1"; shift
  case "$TOOL" in
    buildah)
      ctr="$(buildah from --pull-never "$IMAGE")"
      buildah run --isolation chroot --network host "${MOUNTS[@]}" "$ctr" -- $ENTRYPOINT "$@" >"$log" 2>&1 &
      run_pid=$! ;;
    *)
      ctr="tavrin-image-check-$$"
      "$TOOL" run -d --name "$ctr" --network host "${MOUNTS[@]}" "$IMAGE" "$@" >/dev/null
      "$TOOL" logs -f "$ctr" >"$log" 2>&1 &
      run_pid=$! ;;
  esac
}
server_pid() {
  case "$TOOL" in
    buildah) descendant_named "$run_pid" tavrin ;;
    *) "$TOOL" inspect -f '{{.State.Pid}}' "$ctr" ;;
  esac
}
in_container() { # SH-COMMAND: runs beside the server, as the image's user, with the same mounts
  case "$TOOL" in
    buildah) buildah run --isolation chroot --network host "${MOUNTS[@]}" "$ctr" -- sh -c "$1" ;;
    *) "$TOOL" exec "$ctr" sh -c "$1" ;;
  esac
}
stop() { # sends SIGTERM as the runtime would; sets status and took (seconds)
  local pid="$1" t0
  t0=$(date +%s%N)
  kill -TERM "$pid"
  case "$TOOL" in
    buildah)
      local i
      for ((i = 0; i < (POD_GRACE + 10) * 20; i++)); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.05; done
      if kill -0 "$run_pid" 2>/dev/null; then
        status=timeout; kill -KILL "$run_pid"; wait "$run_pid" 2>/dev/null || true
      else
        status=0; wait "$run_pid" || status=$?
      fi ;;
    *) status="$(timeout "$((POD_GRACE + 10))" "$TOOL" wait "$ctr" || echo timeout)" ;;
  esac
  run_pid=""
  took="$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN{printf "%.2f", (b - a) / 1e9}')"
}
remove() {
  case "$TOOL" in
    buildah) buildah rm "$ctr" >/dev/null ;;
    *) "$TOOL" rm -f "$ctr" >/dev/null ;;
  esac
  ctr=""
}
wait_ready() { # URL -> 0 once it answers 200
  local i
  for ((i = 0; i < START_SECONDS * 5; i++)); do
    curl -fsS -o /dev/null --max-time 2 "$1" 2>/dev/null && return 0
    [[ -n "$run_pid" ]] && ! kill -0 "$run_pid" 2>/dev/null && return 1
    sleep 0.2
  done
  return 1
}

# 1. The demo folder with the image's own command line.
mapfile -t cmd_args < <(printf '%s\n' $CMD)
PORT="$(printf '%s\n' $CMD | sed -n '/^--port$/{n;p}')"
PORT="${PORT:-5050}"
if ! port_free "$PORT"; then
  PORT=$((20000 + RANDOM % 20000))
  echo "image-check: the image's port is taken on this host; using $PORT"
fi
mapfile -t cmd_args < <(with_port "${cmd_args[@]}")
MOUNTS=(-v "$DEMO:/models:ro" -v "$work/empty:/export:ro")
echo "image-check: run 1: $ENTRYPOINT ${cmd_args[*]} (models/demo at /models)"
start "$work/run1.log" "${cmd_args[@]}"
if wait_ready "http://127.0.0.1:$PORT/healthcheck"; then
  ok "healthcheck answers" "GET :$PORT/healthcheck -> 200"
else
  bad "healthcheck answers" "no answer within ${START_SECONDS} s"; sed 's/^/  | /' "$work/run1.log"
  exit 1
fi
if [[ -n "$HEALTH" ]] && in_container "$HEALTH" >/dev/null 2>&1; then
  ok "image HEALTHCHECK passes" "$HEALTH"
else
  bad "image HEALTHCHECK passes" "[$HEALTH] failed inside the container"
fi
pid="$(server_pid)" || die "cannot find the server process"
uids="$(awk '/^Uid:/{print $2, $3, $4, $5}' "/proc/$pid/status")"
gids="$(awk '/^Gid:/{print $2, $3, $4, $5}' "/proc/$pid/status")"
want_uid="${USER_SPEC%%:*}"; want_gid="${USER_SPEC#*:}"
if [[ "$uids" == "$want_uid $want_uid $want_uid $want_uid" && "$gids" == "$want_gid $want_gid $want_gid $want_gid" && "$want_uid" == 10001 ]]; then
  ok "server runs as uid 10001" "pid $pid uid $uids gid $gids"
else
  bad "server runs as uid 10001" "pid $pid uid [$uids] gid [$gids], image USER $USER_SPEC"
fi
# Every place the process might write, tried as its user in the same container.
probe='for d in "$HOME" "$XDG_CACHE_HOME" /tmp / /models /export /opt/tavrin /opt/tavrin/build /opt/tavrin/third_party/onnxruntime/lib /usr/local/bin /etc /var /root; do
  mkdir -p "$d" 2>/dev/null; if touch "$d/.w$$" 2>/dev/null; then rm -f "$d/.w$$"; echo "writable $d"; else echo "refused $d"; fi; done'
writes="$(in_container "$probe" 2>&1 || true)"
writable="$(echo "$writes" | sed -n 's/^writable //p' | tr '\n' ' ')"
if [[ "$writable" == "/home/tavrin /home/tavrin/.cache /tmp " ]]; then
  ok "writes only its home, cache, /tmp" "refused: $(echo "$writes" | sed -n 's/^refused //p' | tr '\n' ' ')"
else
  bad "writes only its home, cache, /tmp" "writable: [$writable] $writes"
fi
stop "$pid"
if [[ "$status" == 0 ]] && awk -v t="$took" -v g="$POD_GRACE" 'BEGIN{exit !(t < g)}'; then
  ok "SIGTERM ends it with status 0" "$took s (grace after preStop: ${POD_GRACE} s)"
else
  bad "SIGTERM ends it with status 0" "status $status after $took s (grace after preStop: ${POD_GRACE} s)"
fi
remove

# 2. The export with the Deployment's command line.
mapfile -t pod_args < <(printf '%s\n' $POD_ARGS)
mapfile -t pod_args < <(with_port "${pod_args[@]}")
MOUNTS=(-v "$work/empty:/models:ro" -v "$work/export:/export:ro")
echo "image-check: run 2: $ENTRYPOINT ${pod_args[*]} (an export at /export)"
start "$work/run2.log" "${pod_args[@]}"
if wait_ready "http://127.0.0.1:$PORT/healthcheck"; then
  ok "starts with the pod's args" "${pod_args[*]}"
else
  bad "starts with the pod's args" "no answer within ${START_SECONDS} s"; sed 's/^/  | /' "$work/run2.log"
  exit 1
fi
if grep -q '^Serve it with: .* --sequence-classification' "$work/run2.log"; then
  ok "export imported at start" "$(grep -c 'from /export' "$work/run2.log") files from /export; $(grep '^Serve it with' "$work/run2.log")"
else
  bad "export imported at start" "no import report"; sed 's/^/  | /' "$work/run2.log"
fi
answer="$(curl -fsS --max-time 10 "http://127.0.0.1:$PORT/sequence-classification?text=a+good+day" || true)"
model="$(curl -fsS --max-time 10 "http://127.0.0.1:$PORT/metadata" || true)"
# Three classes, as the export's id2label, from the folder the import wrote.
if [[ "$answer" == *'"shape":[1,3]'* && "$model" == */home/tavrin/model/* ]]; then
  ok "export served" "/sequence-classification -> ${answer:0:60}... from /home/tavrin/model"
else
  bad "export served" "answer [${answer:0:200}] metadata [${model:0:200}]"
fi
pid="$(server_pid)" || die "cannot find the server process"
peak_kib="$(awk '/^VmHWM:/{print $2}' "/proc/$pid/status")"
stop "$pid"
if [[ "$status" == 0 ]] && awk -v t="$took" -v g="$POD_GRACE" 'BEGIN{exit !(t < g)}'; then
  ok "SIGTERM ends it with status 0" "$took s"
else
  bad "SIGTERM ends it with status 0" "status $status after $took s"; sed 's/^/  | /' "$work/run2.log"
fi
remove

# 3. The rendered objects against the image.
image_dirs="$(case "$TOOL" in
  buildah) c="$(buildah from --pull-never "$IMAGE")"; m="$(buildah mount "$c")"
    for d in /models /export /home/tavrin /tmp /opt/tavrin/build; do [[ -d "$m$d" ]] && echo "$d"; done
    buildah umount "$c" >/dev/null; buildah rm "$c" >/dev/null ;;
  *) "$TOOL" run --rm --entrypoint sh "$IMAGE" -c 'for d in /models /export /home/tavrin /tmp /opt/tavrin/build; do [ -d "$d" ] && echo "$d"; done' ;;
esac)"
if TAVRIN_SOURCE_DIR="$ROOT" PYTHONPATH="$ROOT/tests/deploy" python3 - "$work/rendered.yaml" "$work/config.json" \
    "$peak_kib" "$image_dirs" <<'EOF'; then :; else failures=$((failures + $?)); fi
import json, os, re, sys
import yaml
import check_deploy

rendered = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
image = json.load(open(sys.argv[2]))
peak_kib = int(sys.argv[3] or 0)
image_dirs = set(sys.argv[4].split())
failed = 0


def report(name, problems, detail=""):
    global failed
    if problems:
        failed += 1
        print("check: %-34s FAIL %s" % (name, "; ".join(problems)))
    else:
        print("check: %-34s ok   %s" % (name, detail))


def quantity(q):
    units = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 10**3, "M": 10**6, "G": 10**9}
    m = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", str(q))
    return float(m.group(1)) * units.get(m.group(2), 1)


source = os.environ["TAVRIN_SOURCE_DIR"]
report("deploy/ rendered: repository checks",
       check_deploy.problems({"rendered": rendered}, open(os.path.join(source, "Dockerfile")).read(),
                             check_deploy.server_routes(), open(os.path.join(source, "deploy", "entrypoint.sh")).read()),
       "%d objects: %s" % (len(rendered), ", ".join(sorted(d["kind"] for d in rendered))))

dep = next(d for d in rendered if d["kind"] == "Deployment")
pod = dep["spec"]["template"]["spec"]
c = pod["containers"][0]
cmd = image.get("Cmd") or []
image_port = int(check_deploy.option(cmd, "--port", check_deploy.DEFAULT_PORT))
exposed = {int(p.split("/")[0]) for p in (image.get("ExposedPorts") or {})}
args = c.get("args", cmd)
port = int(check_deploy.option(args, "--port", check_deploy.DEFAULT_PORT))
named = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
declared = {p["containerPort"] for p in c.get("ports", [])}

p = []
if declared != {port}:
    p.append("container ports %s, the server listens on %d" % (sorted(declared), port))
if port != image_port or port not in exposed:
    p.append("pod port %d, image CMD port %d, EXPOSE %s" % (port, image_port, sorted(exposed)))
report("port matches the image", p, "%d (EXPOSE %s)" % (port, sorted(exposed)))

p = []
health = " ".join((image.get("Healthcheck") or {}).get("Test") or [])
for probe in ("startupProbe", "readinessProbe", "livenessProbe"):
    get = (c.get(probe) or {}).get("httpGet")
    if not get:
        p.append("%s is not an HTTP probe" % probe)
        continue
    probe_port = named.get(get["port"], get["port"])
    if probe_port != port:
        p.append("%s asks port %s (%s), the server is on %d" % (probe, get["port"], probe_port, port))
    if get.get("path") != "/healthcheck" or "/healthcheck" not in health:
        p.append("%s asks %s; the image's HEALTHCHECK asks [%s]" % (probe, get.get("path"), health))
report("probes' path and port", p, "/healthcheck on %d, as the image's HEALTHCHECK" % port)

p = []
user = image.get("User") or ""
uid, _, gid = user.partition(":")
sc = pod.get("securityContext", {})
csc = c.get("securityContext", {})
run_uid = csc.get("runAsUser", sc.get("runAsUser"))
run_gid = csc.get("runAsGroup", sc.get("runAsGroup"))
if str(run_uid) != uid or str(run_gid) != (gid or uid):
    p.append("pod runs as %s:%s, image USER %s" % (run_uid, run_gid, user))
if not csc.get("runAsNonRoot", sc.get("runAsNonRoot")) or not uid.isdigit() or int(uid) == 0:
    p.append("runAsNonRoot needs a numeric non-root USER in the image, it is [%s]" % user)
report("user matches the image", p, "%s:%s, non-root" % (run_uid, run_gid))

p = []
entry = image.get("Entrypoint") or []
if "command" in c and c["command"] != entry:
    p.append("command %s replaces the image's entrypoint %s" % (c["command"], entry))
if check_deploy.option(args, "--host") not in ("0.0.0.0", "::"):
    p.append("--host %s is not reachable from outside the pod" % check_deploy.option(args, "--host"))
report("command line", p, "entrypoint %s, args %s (started in run 2)" % (entry, " ".join(args)))

p = []
env = dict(e.split("=", 1) for e in image.get("Env") or [])
mounts = {m["mountPath"]: m for m in c.get("volumeMounts", [])}
for path in mounts:
    if path not in image_dirs:
        p.append("%s is not a folder of the image" % path)
if csc.get("readOnlyRootFilesystem"):
    for what in ("HOME", "XDG_CACHE_HOME"):
        where = env.get(what, "")
        if not any(where == m or where.startswith(m.rstrip("/") + "/")
                   for m, v in mounts.items() if not v.get("readOnly")):
            p.append("%s=%s is on the read-only root file system" % (what, where))
    if "/tmp" not in mounts:
        p.append("/tmp is on the read-only root file system")
report("mounts and writable places", p, "%s; HOME and cache on a writable volume" % ", ".join(sorted(mounts)))

p = []
res = c.get("resources", {})
req, lim = res.get("requests", {}), res.get("limits", {})
if req != lim or str(lim.get("cpu")) != "1":
    p.append("requests %s, limits %s: one whole CPU, requests = limits" % (req, lim))
if check_deploy.option(args, "--threads", "1") != "1":
    p.append("--threads %s on one CPU" % check_deploy.option(args, "--threads"))
if "memory" not in lim or peak_kib * 1024 * 2 > quantity(lim["memory"]):
    p.append("memory limit %s, the demo run peaked at %d MiB (less than half is wanted)"
             % (lim.get("memory"), peak_kib // 1024))
report("resources", p, "cpu %s, memory %s; run 2 peaked at %d MiB" % (lim.get("cpu"), lim.get("memory"), peak_kib // 1024))
sys.exit(failed)
EOF

if ((failures)); then
  echo "image-check: $failures check(s) failed"
  exit 1
fi
echo "image-check: every check passed"

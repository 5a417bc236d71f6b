#!/usr/bin/env bash
# Shows kestrune's whole job on this machine alone, in about a minute after
# the build: makes a throwaway PKI for a test cluster, starts the daemon,
# delivers the tree with kestrunectl in clear text (a new tree with the
# mutual-TLS material), restarts the daemon, which then serves mutual TLS,
# delivers again over mutual TLS, and prints kestrunectl status and check, a
# few lines of the metrics page and the daemon's log lines. Then it stops
# the daemon.
#
# Everything runs in a private mount namespace where /etc is an overlay on a
# scratch tmpfs: the machine's /etc/kubernetes is never touched, and nothing
# is left behind. systemctl is a stand-in that only prints what the daemon
# asked of it. Needs root (for the namespace). Exits 0 only when every step
# worked.
#
# Environment: BUILD_DIR (default build-run, shared with scripts/run.sh; an
# existing build tree is used as it is), KESTRUNE_DEMO_PORT (gRPC, default
# 63290) and KESTRUNE_DEMO_METRICS_PORT (default 9490), on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-run}

if [ "${KESTRUNE_DEMO_INSIDE:-}" != 1 ]; then
  scripts/install-deps.sh
  if [ ! -f "$build/CMakeCache.txt" ]; then  # an existing build tree is used as it is
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=OFF \
      -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
  fi
  echo "building kestrune and kestrunectl in $build/ ..."
  cmake --build "$build" -j"$(nproc)" --target kestrune kestrunectl >/dev/null
  exec unshare --mount --propagation private \
    env KESTRUNE_DEMO_INSIDE=1 KESTRUNE_DEMO_OUTSIDE="$(readlink /proc/self/ns/mnt)" "$0" "$@"
fi

# --- inside the private mount namespace -------------------------------------
if [ -z "${KESTRUNE_DEMO_OUTSIDE:-}" ] ||
  [ "$(readlink /proc/self/ns/mnt)" = "$KESTRUNE_DEMO_OUTSIDE" ]; then
  echo "demo: not in a private mount namespace; run scripts/demo.sh itself" >&2
  exit 1
fi
scratch=$(mktemp -d /tmp/kestrune-demo.XXXXXX)
mount -t tmpfs -o mode=0700 tmpfs "$scratch"
mkdir "$scratch/etc-upper" "$scratch/etc-work" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
[ "$(findmnt -n -o FSTYPE /etc)" = overlay ] || { echo "demo: /etc is not the overlay" >&2; exit 1; }
rm -rf /etc/kubernetes  # in the overlay only: the machine's stays as it is
work=$scratch/work
kestrune=$root/$build/cmd/kestrune/kestrune
ctl=$root/$build/cmd/kestrunectl/kestrunectl
port=${KESTRUNE_DEMO_PORT:-63290}
metrics_port=${KESTRUNE_DEMO_METRICS_PORT:-9490}
addr=127.0.0.1:$port
daemon=

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
fail() {
  echo "demo: $*" >&2
  [ -f "$work/kestrune.log" ] && tail -n 20 "$work/kestrune.log" >&2
  exit 1
}
stop_daemon() {
  [ -n "$daemon" ] || return 0
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" || fail "the daemon did not stop cleanly (status $?)"
  daemon=
}
cleanup() {
  set +e
  if [ -n "$daemon" ]; then kill -KILL "$daemon" 2>/dev/null; fi
  umount /etc 2>/dev/null || umount -l /etc
  umount "$scratch" 2>/dev/null || umount -l "$scratch"
  rmdir "$scratch"
}
trap cleanup EXIT

# The stand-in systemctl: the daemon restarts three sibling units after
# mutual-TLS material arrives; here that is only printed.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.log"
EOF
chmod 0755 "$work/bin/systemctl"
export PATH=$work/bin:$PATH

step "a throwaway PKI for a test cluster ($work/pki)"
pki=$work/pki
mkdir -p "$pki/etcd" "$pki/cilium" "$pki/mtls"
key() { openssl genrsa -traditional -out "$pki/$1" 2048 2>/dev/null; }
# ca NAME CN: a self-signed CA certificate NAME.crt with its key NAME.key.
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$pki/$1.key" -subj "/CN=$2" -days 365 -sha256 -out "$pki/$1.crt" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,digitalSignature,keyCertSign,cRLSign"
}
# leaf NAME CN CA USAGE [SAN]: NAME.crt and NAME.key, signed by CA.
leaf() {
  local name=$1 cn=$2 issuer=$3 usage=$4 san=${5:-}
  key "$name.key"
  local ext="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$usage
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always"
  [ -n "$san" ] && ext="$ext
subjectAltName=$san"
  openssl req -new -key "$pki/$name.key" -subj "/CN=$cn" |
    openssl x509 -req -CA "$pki/$issuer.crt" -CAkey "$pki/$issuer.key" -CAcreateserial \
      -days 90 -sha256 -extfile <(echo "$ext") -out "$pki/$name.crt" 2>/dev/null
}
ca ca kubernetes
ca front-proxy-ca front-proxy-ca
ca etcd/ca etcd-ca
ca cilium/ca cilium-ca
ca mtls/mtls-cluster-ca mtls-cluster-ca
key sa.key
leaf apiserver kube-apiserver ca serverAuth "DNS:localhost,IP:127.0.0.1"
leaf controller-manager system:kube-controller-manager ca clientAuth
leaf scheduler system:kube-scheduler ca clientAuth
leaf proxy system:kube-proxy ca clientAuth
leaf admin kube-admin ca clientAuth
leaf apiserver-kubelet-client kube-apiserver-kubelet-client ca clientAuth
leaf front-proxy-client front-proxy-client front-proxy-ca clientAuth
leaf etcd/server etcd-server etcd/ca serverAuth,clientAuth "DNS:localhost,IP:127.0.0.1"
leaf etcd/peer etcd-peer etcd/ca serverAuth,clientAuth "DNS:localhost,IP:127.0.0.1"
leaf etcd/healthcheck-client kube-etcd-healthcheck-client etcd/ca clientAuth
leaf apiserver-etcd-client kube-apiserver-etcd-client etcd/ca clientAuth
leaf cilium/hubble-base cilium-hubble-base cilium/ca serverAuth,clientAuth "DNS:localhost"
leaf cilium/hubble-relay cilium-hubble-relay cilium/ca serverAuth,clientAuth "DNS:localhost"
leaf mtls/mtls-server-masters mtls-server-masters mtls/mtls-cluster-ca serverAuth \
  "DNS:localhost,IP:127.0.0.1"
leaf mtls/mtls-client-masters mtls-client-masters mtls/mtls-cluster-ca clientAuth
find "$pki" -name '*.srl' -delete
echo "$(find "$pki" -type f | wc -l) files"

cat >"$work/kestrune.yaml" <<EOF
log:
  file: $work/kestrune.log
server:
  ip: 127.0.0.1
  port: $port
metrics:
  address: "127.0.0.1:$metrics_port"
EOF

# start: runs the daemon in the background and waits until it answers.
start() {
  "$kestrune" --config "$work/kestrune.yaml" 2>>"$work/kestrune.stderr" &
  daemon=$!
  for _ in $(seq 100); do
    if "$ctl" health --addr "$addr" "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$daemon" 2>/dev/null || fail "the daemon ended: $(cat "$work/kestrune.stderr")"
    sleep 0.1
  done
  fail "the daemon did not answer its health check"
}
mtls=(--ca "$pki/mtls/mtls-cluster-ca.crt" --cert "$pki/mtls/mtls-client-masters.crt"
  --key "$pki/mtls/mtls-client-masters.key" --server-name localhost)

step "the daemon starts in clear text (no server certificate yet)"
start
"$ctl" health --addr "$addr"

step "kestrunectl delivers the new tree in clear text"
"$ctl" deliver --addr "$addr" --from "$pki" --new-tree --task-id demo-1 ||
  fail "the delivery failed"
echo "the daemon asked systemd:"
sed 's/^/  /' "$work/systemctl.log"

step "restarted, the daemon serves mutual TLS with the certificate it installed"
stop_daemon
start "${mtls[@]}"
"$ctl" health --addr "$addr" "${mtls[@]}"
if "$ctl" health --addr "$addr" >/dev/null 2>&1; then fail "clear text is still answered"; fi
echo "a clear-text client is refused now"

step "kestrunectl delivers the same tree again, over mutual TLS"
"$ctl" deliver --addr "$addr" "${mtls[@]}" --from "$pki" --new-tree --task-id demo-2 ||
  fail "the delivery over mutual TLS failed"

step "kestrunectl status (the installed tree, read only)"
"$ctl" status >"$work/status.txt" || fail "status failed (status $?)"
head -n 12 "$work/status.txt"
echo "... ($(wc -l <"$work/status.txt") lines)"

step "kestrunectl check"
"$ctl" check || fail "check found problems (status $?)"

step "a few lines of the metrics page (http://127.0.0.1:$metrics_port/metrics)"
curl -sf "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt" ||
  fail "the metrics page did not answer"
grep -E '^kestrune_(deliveries_total\{result="written"\}|grpc_transport|tree_present|tree_problems\{kind="(missing|expired)"\}|generations_kept)' \
  "$work/metrics.txt"

step "the daemon stops on SIGTERM"
stop_daemon
echo "stopped"

step "the daemon's log lines"
cat "$work/kestrune.log"

step "the demo worked: every step above succeeded"

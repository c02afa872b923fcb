#!/usr/bin/env bash
# Hosts on several machines, played by network namespaces on this one. Nothing is made in the
# machine's own namespace, nothing is routed out of the namespaces made here, and a trap
# removes every namespace, process and file made here however the script ends.
# On one bridge (10.77.0.0/24), with three hosts and a client, it shows that broadcast search
# finds every host's name with no server list given, that a host whose link is cut is seen as
# DISCONNECTED within the heart-beat time-out, and that it is found again about a second after
# the link comes back. tools/netns-directory.sh then adds a second subnet behind a router
# namespace, with an etcd of its own, and tools/netns-scale.sh a bridge of 50 hosts x 200
# names searched by 10 clients at once.
# Usage: tools/netns-test.sh [BUILD_DIR]   (default: build/, as made by ./test.sh)
# Needs root and iproute2; where it cannot run it says why and exits 0. A part that cannot
# run here (no etcd, a small neighbour table) says why and is skipped; the rest still runs.
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

skip() {
  echo "netns-test: skipped: $*"
  exit 0
}

build="${1:-$VENDRAL_ROOT/build}"
[ -d "$build" ] || skip "no build folder $build (run ./test.sh first)"
build="$(cd "$build" && pwd)"
[ "$(uname -s)" = Linux ] || skip "network namespaces need Linux"
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"
vendral_install_packages iproute2
command -v ip >/dev/null 2>&1 || skip "needs iproute2 (the ip command)"
for file in bin/dravsh bin/vendral bin/channelWatch lib/libfaultServices.so; do
  [ -e "$build/$file" ] || skip "$build/$file is missing (build with the tests first)"
done

heartbeat=1                        # LANTRA_HEARTBEAT_S for every process here
deadTimeout=$((3 * heartbeat))     # a peer silent this long is dead
subnet=10.77.0
broadcast=$subnet.255
tag="vdl$$"                        # the process id keeps the names of parallel runs apart
bridgeNs="${tag}br"
clientNs="${tag}c"
hostNs=("${tag}h1" "${tag}h2" "${tag}h3")

work="$(mktemp -d)"
made=()
pids=()
servePids=()                       # what SIGTERM ends: hosts run with --serve, clients
fds=()
status=0
policyMade=""                      # the policy-rc.d this script made, if any

# shellcheck source=tools/netns-common.sh
. "$VENDRAL_ROOT/tools/netns-common.sh"

cleanup() {
  set +e
  [ "${#servePids[@]}" -gt 0 ] && stopAll "${servePids[@]}"
  # Closing a host's standard input ends its shell; whoever is still there 5 s after that is
  # stopped.
  for fd in "${fds[@]}"; do
    eval "exec $fd>&-"
  done
  for _ in $(seq 50); do
    left=0
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && left=1
    done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  [ "${#pids[@]}" -gt 0 ] && stopAll "${pids[@]}"
  for ns in "${made[@]}"; do
    ip netns delete "$ns"
  done
  [ -n "$policyMade" ] && rm -f "$policyMade"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
  echo "netns-test: FAILED: $*" >&2
  status=1
}

now() {
  date +%s.%N
}

since() {
  awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'
}

makeNs() {
  ip netns add "$1"
  made+=("$1")
  ip -n "$1" link set lo up
}

# waitFor FILE FROM_LINE PATTERN SECONDS: true once a line after FROM_LINE matches.
waitFor() {
  local deadline
  deadline=$(awk -v t="$(now)" -v s="$4" 'BEGIN { printf "%.2f", t + s }')
  while awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t < d) }'; do
    if tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep -Eq "$3"; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

lines() {
  wc -l <"$1"
}

# startIn NS NAME COMMAND...: runs COMMAND in NS with its standard input on a pipe of ours
# (closed at the end) and its output in $work/NAME.out and .err.
startIn() {
  local ns="$1" name="$2" fd
  shift 2
  mkfifo "$work/$name.in"
  ip netns exec "$ns" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  exec {fd}>"$work/$name.in"
  fds+=("$fd")
}

# addBridge NAME: one more bridge in the bridge's namespace.
addBridge() {
  ip -n "$bridgeNs" link add "$1" type bridge
  ip -n "$bridgeNs" link set "$1" up
}

if ! ip netns add "$bridgeNs" 2>"$work/error"; then
  skip "cannot make network namespaces here: $(head -n 1 "$work/error")"
fi
made+=("$bridgeNs")
ip -n "$bridgeNs" link set lo up
addBridge br0

# attach NS PORT ADDRESS [BRIDGE] [IFACE]: a veth pair from BRIDGE (default br0; port PORT)
# to IFACE (default eth0) in NS, made in the bridge's namespace with its far end placed
# straight into NS, which is made first unless it exists. The address is a /24 with the
# subnet's broadcast address.
attach() {
  local ns="$1" port="$2" address="$3" bridge="${4:-br0}" iface="${5:-eth0}"
  case " ${made[*]} " in
    *" $ns "*) ;;
    *) makeNs "$ns" ;;
  esac
  ip -n "$bridgeNs" link add "$port" type veth peer name "$iface" netns "$ns"
  ip -n "$bridgeNs" link set "$port" master "$bridge"
  ip -n "$bridgeNs" link set "$port" up
  ip -n "$ns" addr add "$address/24" broadcast "${address%.*}.255" dev "$iface"
  ip -n "$ns" link set "$iface" up
}

for i in 1 2 3; do
  attach "${hostNs[$((i - 1))]}" "p$i" "$subnet.$i"
done
attach "$clientNs" p9 "$subnet.100"

printf 'load libfaultServices.so\nstartPVServiceChannel\n' >"$work/host.dravsh"
for i in 1 2 3; do
  startIn "${hostNs[$((i - 1))]}" "host$i" env LANTRA_SERVER_ADDRESS="$subnet.$i" \
    LANTRA_SEARCH_ADDRESSES="$broadcast" LANTRA_HEARTBEAT_S="$heartbeat" \
    VENDRAL_FAULT_SERVICES="host$i.echo" "$build/bin/dravsh" "$work/host.dravsh"
done
for i in 1 2 3; do
  if ! waitFor "$work/host$i.err" 0 "lantra: listening on $subnet.$i:" 20; then
    echo "netns-test: host $i wrote:" >&2
    cat "$work/host$i.err" >&2
    fail "host $i did not listen on $subnet.$i"
    exit "$status"
  fi
  echo "netns-test: host $i: $(grep -m1 'lantra: listening' "$work/host$i.err")"
done

client() {
  ip netns exec "$clientNs" env LANTRA_SEARCH_ADDRESSES="$broadcast" \
    LANTRA_HEARTBEAT_S="$heartbeat" "$@"
}

# Every name by broadcast search alone.
if client timeout 30 "$build/bin/vendral" find --timeout 5 host1.echo host2.echo host3.echo \
    >"$work/find.out" 2>&1; then
  sed 's/^/netns-test: found /' "$work/find.out"
else
  cat "$work/find.out" >&2
  fail "broadcast search did not find every host"
fi
for i in 1 2 3; do
  grep -q "^host$i.echo $subnet.$i:[0-9]" "$work/find.out" ||
    fail "host$i.echo not found at $subnet.$i"
done
if client timeout 30 "$build/bin/vendral" call --timeout 5 host2.echo text=hello \
    >"$work/call.out" 2>&1; then
  echo "netns-test: call host2.echo answered: $(tr '\n' ' ' <"$work/call.out")"
else
  cat "$work/call.out" >&2
  fail "vendral call host2.echo failed"
fi

# A cut link: the bridge's end of host 2's veth goes down, then up again.
startIn "$clientNs" watch env LANTRA_SEARCH_ADDRESSES="$broadcast" \
  LANTRA_HEARTBEAT_S="$heartbeat" "$build/bin/channelWatch" host2.echo 120
if ! waitFor "$work/watch.out" 0 " CONNECTED" 10; then
  cat "$work/watch.out" "$work/watch.err" >&2
  fail "the watching client never connected to host2.echo"
  exit "$status"
fi
mark=$(lines "$work/watch.out")
cut=$(now)
ip -n "$bridgeNs" link set p2 down
if waitFor "$work/watch.out" "$mark" " DISCONNECTED" $((deadTimeout + 5)); then
  echo "netns-test: link cut seen as DISCONNECTED after $(since "$cut") s" \
    "(heart-beat time-out ${deadTimeout} s)"
else
  fail "link cut not seen within $((deadTimeout + 5)) s"
fi
mark=$(lines "$work/watch.out")
restored=$(now)
ip -n "$bridgeNs" link set p2 up
if waitFor "$work/watch.out" "$mark" " CONNECTED" 6; then
  echo "netns-test: found again $(since "$restored") s after the link came back"
else
  cat "$work/watch.out" >&2
  fail "host2.echo not found again within 6 s of the link coming back"
fi

# shellcheck source=tools/netns-directory.sh
. "$VENDRAL_ROOT/tools/netns-directory.sh"
# shellcheck source=tools/netns-scale.sh
. "$VENDRAL_ROOT/tools/netns-scale.sh"

[ "$status" -eq 0 ] && echo "netns-test: passed"
exit "$status"

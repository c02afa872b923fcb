#!/usr/bin/env bash
# The start-up storm of a facility, in network namespaces on one bridge: 200 hosts serving 500
# names each (100,000 names), then 20 clients that each look up 100 names at once, spread over
# all the hosts, as every client does after a power cut. Five storms against the same hosts;
# for each, and their median: the time until every client found all its names, the searches
# per name (names carried in the clients' search datagrams, counted on the bridge, over the
# names looked up), the host CPU of the whole storm (all hosts together) and per datagram a
# host received. The goals are printed beside the figures. On fewer than 8 cores it runs 50
# hosts and says so.
# The storm itself is tools/netns-scale.sh's, which tools/netns-test.sh runs smaller; this
# script gives it the namespaces, helpers and clean-up that netns-test.sh gives it there. Its
# namespaces are named vst<pid>..., apart from netns-test.sh's. Nothing is routed out of them,
# and a trap removes every namespace, process and file made here however the script ends.
# Usage: bench/storm.sh [--storms N] [--hosts N] [--names N] [BUILD_DIR]
#   (default: build/, 5 storms; --hosts and --names change the facility's size, to find where
#   it breaks)
# Needs root, iproute2 and python3 (the search count); run by hand, not by ctest.
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

storms=5
hostsWanted=""
namesWanted=""
build="$VENDRAL_ROOT/build"
while [ "$#" -gt 0 ]; do
  case "$1" in
    --storms) storms="${2:?--storms needs a number}"; shift 2 ;;
    --hosts) hostsWanted="${2:?--hosts needs a number}"; shift 2 ;;
    --names) namesWanted="${2:?--names needs a number}"; shift 2 ;;
    -h|--help) sed -n "2,17p" "$0"; exit 0 ;;
    *) build="$1"; shift ;;
  esac
done

say() { echo "storm: $*"; }
[ -d "$build" ] || { say "no build folder $build"; exit 2; }
build="$(cd "$build" && pwd)"
[ "$(id -u)" -eq 0 ] || { say "making network namespaces needs root"; exit 2; }
for tool in ip python3; do
  command -v "$tool" >/dev/null 2>&1 || { say "needs $tool"; exit 2; }
done
for file in bin/dravsh bin/vendral lib/libfaultServices.so; do
  [ -e "$build/$file" ] || { say "$build/$file is missing (build with the tests first)"; exit 2; }
done

cores=$(nproc)
scaleHosts=200
if [ -n "$hostsWanted" ]; then
  scaleHosts=$hostsWanted
elif [ "$cores" -lt 8 ]; then
  scaleHosts=50
  say "$cores cores, fewer than 8: 50 hosts instead of 200"
fi
scaleNames=${namesWanted:-500}
scaleClients=20
scaleLookups=100
scaleTimeout=30
scaleBench=1

# What tools/netns-scale.sh expects of its caller.
heartbeat=1
tag="vst$$"
bridgeNs="${tag}br"
work="$(mktemp -d)"
made=()
servePids=()
status=0

# shellcheck source=tools/netns-common.sh
. "$VENDRAL_ROOT/tools/netns-common.sh"
cleanup() {
  set +e
  [ "${#servePids[@]}" -gt 0 ] && stopAll "${servePids[@]}"
  for ns in "${made[@]}"; do
    ip netns delete "$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "storm: FAILED: $*" >&2
  status=1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
waitFor() {
  local deadline
  deadline=$(awk -v t="$(now)" -v s="$4" 'BEGIN { printf "%.2f", t + s }')
  while awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t < d) }'; do
    tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep -Eq "$3" && return 0
    sleep 0.05
  done
  return 1
}
addBridge() {
  ip -n "$bridgeNs" link add "$1" type bridge
  ip -n "$bridgeNs" link set "$1" up
}
attach() {
  local ns="$1" port="$2" address="$3" bridge="${4:-br0}" iface="${5:-eth0}"
  case " ${made[*]} " in
    *" $ns "*) ;;
    *)
      ip netns add "$ns"
      made+=("$ns")
      ip -n "$ns" link set lo up
      ;;
  esac
  ip -n "$bridgeNs" link add "$port" type veth peer name "$iface" netns "$ns"
  ip -n "$bridgeNs" link set "$port" master "$bridge"
  ip -n "$bridgeNs" link set "$port" up
  ip -n "$ns" addr add "$address/24" broadcast "${address%.*}.255" dev "$iface"
  ip -n "$ns" link set "$iface" up
}

ip netns add "$bridgeNs"
made+=("$bridgeNs")
ip -n "$bridgeNs" link set lo up
printf 'load libfaultServices.so\nstartPVServiceChannel\n' >"$work/host.dravsh"

# shellcheck source=tools/netns-scale.sh
. "$VENDRAL_ROOT/tools/netns-scale.sh"

say "$cores cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), load" \
  "$(cut -d' ' -f1-3 /proc/loadavg); $scaleHosts hosts x $scaleNames names," \
  "$scaleClients clients x $scaleLookups names, $storms storms"
scaleSetup || { say "the storm cannot run here"; exit 2; }
sleep 2 # the hosts' own first searches settle before the first storm
took=() perName=() cpu=() perDatagram=() missedAny=0
for i in $(seq "$storms"); do
  scaleStorm >"$work/storm.log" 2>&1
  sed "s/^netns-test: storm:/storm $i:/" "$work/storm.log"
  took+=("$scaleTook")
  perName+=("$scalePerName")
  cpu+=("$scaleCpu")
  # Every host receives every broadcast datagram.
  perDatagram+=("$(awk -v c="$scaleCpu" -v d="$scaleDatagrams" -v h="$scaleHosts" \
    'BEGIN { if (d > 0) printf "%.1f", c * 1e6 / (d * h); else print "?" }')")
  [ "$scaleMissed" -eq 0 ] || missedAny=1
  sleep 1
done

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
    else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
[ "${#took[@]}" -eq "$storms" ] || fail "only ${#took[@]} of $storms storms gave figures"
mTook=$(median "${took[@]}")
mPer=$(median "${perName[@]}")
mCpu=$(median "${cpu[@]}")
mPerDatagram=$(median "${perDatagram[@]}")
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { if (v <= g) print "met";
  else printf "missed by %.2fx\n", v / g }'; }
echo
say "median of $storms storms, $scaleHosts hosts x $scaleNames names," \
  "$scaleClients clients x $scaleLookups names, $cores cores"
printf 'storm:   %-38s %10s %10s  %s\n' figure median goal verdict
printf 'storm:   %-38s %10s %10s  %s\n' "time until all found (s)" "$mTook" 1 \
  "$(verdict "$mTook" 1)"
printf 'storm:   %-38s %10s %10s  %s\n' "searches per name" "$mPer" 2 "$(verdict "$mPer" 2)"
printf 'storm:   %-38s %10s %10s  %s\n' "host CPU for the storm, all hosts (s)" "$mCpu" 5 \
  "$(verdict "$mCpu" 5)"
printf 'storm:   %-38s %10s %10s\n' "host CPU per datagram per host (us)" "$mPerDatagram" "-"
say "each storm: time ${took[*]} s; searches per name ${perName[*]}; host CPU ${cpu[*]} s"
[ "$missedAny" -eq 0 ] || fail "a storm left names not found within $scaleTimeout s"
exit "$status"

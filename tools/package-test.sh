#!/usr/bin/env bash
# Builds the Debian packages vendral, vendral-examples, vendral-dev and python3-vendral, checks
# them with lintian, installs them, and runs the README's system-service demonstration: writes
# /etc/vendral/demo.dravsh and demo.env, runs the unit's ExecStart line with NOTIFY_SOCKET on a
# datagram socket of its own, waits for READY=1, calls "sum" with the installed `vendral call`
# (3), stops the host with SIGTERM and removes what it wrote. Then it builds a small plug-in
# serving "sum" against the installed files with find_package(vendral), loads it into the
# installed host and calls it there, with the installed `vendral call` and from the installed
# Python module, then purges the packages and checks that nothing of them is left.
# Needs root (apt-get); refuses to run where vendral is installed or /etc/vendral holds the
# demo's files.
# Usage: tools/package-test.sh [BUILD_DIR]   (default build-pkg/)
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"

dir="${1:-$VENDRAL_ROOT/build-pkg}"
packages="vendral vendral-examples vendral-dev python3-vendral"

say() { echo "package-test: $*"; }
fail() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

for pkg in $packages; do
  if installed "$pkg"; then
    fail "$pkg is already installed; this test installs and purges it, so it will not run here"
  fi
done
[ "$(id -u)" -eq 0 ] || fail "installing packages needs root"
for file in /etc/vendral/demo.dravsh /etc/vendral/demo.env; do
  [ ! -e "$file" ] || fail "$file exists; this test writes and removes it, so it will not run here"
done

# cpack's Debian generator needs dpkg-shlibdeps and file; lintian checks the packages.
# shellcheck disable=SC2086
vendral_install_packages $VENDRAL_BUILD_PACKAGES dpkg-dev file lintian

say "building the packages in $dir"
rm -f "$dir"/vendral*.deb "$dir"/python3-vendral*.deb
vendral_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVENDRAL_BUILD_TESTS=OFF -DVENDRAL_BUILD_BENCH=OFF -DVENDRAL_WERROR=ON
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; fail "cpack failed"; }
debs=("$dir"/vendral_*.deb "$dir"/vendral-examples_*.deb "$dir"/vendral-dev_*.deb
  "$dir"/python3-vendral_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "no package $deb"
done

say "cmake --install: the Python module goes where Debian's python3 looks for the prefix"
for prefix in /usr/local /usr; do
  rm -rf "$dir/staged"
  DESTDIR="$dir/staged" cmake --install "$dir" --prefix "$prefix" --component python >/dev/null
  module="$(cd "$dir/staged" && find . -path '*/vendral/__init__.py' | sed 's|^\.||')"
  site="$(dirname "$(dirname "$module")")"
  [ -n "$module" ] || fail "--prefix $prefix installed no Python module"
  /usr/bin/python3 -c 'import site, sys; sys.exit(sys.argv[1] not in site.getsitepackages())' "$site" ||
    fail "--prefix $prefix puts the module in $site, where python3 does not look"
  say "  --prefix $prefix: $site"
done
rm -rf "$dir/staged"
[ "$site" = /usr/lib/python3/dist-packages ] || fail "--prefix /usr puts the module in $site"

say "lintian (errors fail, warnings are listed)"
lintian_out="$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root' || true)"
[ -n "$lintian_out" ] && echo "$lintian_out"
if echo "$lintian_out" | grep -q '^E: '; then
  fail "lintian reports errors"
fi

work="$(mktemp -d)"
host_pid=""
reader_pid=""
made_etc=0
# Whatever happens from here on, the packages go again, and the demo's files and the scratch
# folder with them.
cleanup() {
  local status=$?
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  if [ -n "$reader_pid" ]; then kill "$reader_pid" 2>/dev/null || true; fi
  rm -f /etc/vendral/demo.dravsh /etc/vendral/demo.env
  if [ "$made_etc" -eq 1 ]; then rmdir /etc/vendral 2>/dev/null || true; fi
  local present=""
  for pkg in $packages; do
    installed "$pkg" && present="$present $pkg"
  done
  if [ -n "$present" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $present >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

say "installing"
local_debs=()
for deb in "${debs[@]}"; do
  local_debs+=("./$(basename "$deb")")
done
(cd "$dir" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${local_debs[@]}" >/dev/null)
for pkg in $packages; do
  installed "$pkg" || fail "$pkg did not install"
done

say "the README's system-service demonstration"
unit=/lib/systemd/system/vendral-host@.service
[ -f "$unit" ] || fail "the package did not install $unit"
# The README's files. Its port, 7311, unless something on this machine holds it already.
port=7311
if ! python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", 7311))' 2>/dev/null; then
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  say "port 7311 is taken here: the demo listens on $port"
fi
[ -d /etc/vendral ] || made_etc=1
mkdir -p /etc/vendral
printf 'load libvendralExamples.so\nstartPVServiceChannel\n' >/etc/vendral/demo.dravsh
printf 'LANTRA_SERVER_PORT=%s\n' "$port" >/etc/vendral/demo.env
# What the unit runs for the instance "demo", with the settings of its EnvironmentFile.
exec_start="$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/%i/demo/g')"
[ -n "$exec_start" ] || fail "no ExecStart line in $unit"
env_file="$(sed -n 's/^EnvironmentFile=//p' "$unit" | sed 's/%i/demo/g')"
[ "$env_file" = /etc/vendral/demo.env ] || fail "the unit reads its settings from $env_file"
settings=()
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  settings+=("$line")
done <"$env_file"
# systemd's side of the notification socket: every datagram, one line each, until stopped.
notify="$work/notify"
python3 - "$notify" >"$work/notify.log" 2>&1 <<'PY' &
import socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
sock.settimeout(120)
while True:
    print(sock.recv(4096).decode(errors="replace").replace("\n", " "), flush=True)
PY
reader_pid=$!
for _ in $(seq 1 100); do
  [ -S "$notify" ] && break
  sleep 0.1
done
[ -S "$notify" ] || fail "the notification socket was not made: $(cat "$work/notify.log")"
say "running: $exec_start"
# shellcheck disable=SC2086
env "${settings[@]}" NOTIFY_SOCKET="$notify" $exec_start </dev/null \
  >"$work/demo.out" 2>&1 &
host_pid=$!
for _ in $(seq 1 300); do
  grep -q 'READY=1' "$work/notify.log" && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'READY=1' "$work/notify.log" ||
  fail "the host sent no READY=1: $(cat "$work/demo.out")"
say "notified: $(grep 'READY=1' "$work/notify.log" | head -n 1)"
answer="$(LANTRA_SERVERS="127.0.0.1:$port" /usr/bin/vendral call --timeout 10 sum a=1 b=2 2>&1)" ||
  fail "vendral call sum a=1 b=2 failed: $answer"
echo "$answer"
echo "$answer" | grep -Eq '(^|[^0-9.])3([^0-9.]|$)' || fail "vendral call did not answer 3"
kill -TERM "$host_pid"
demo_status=0
wait "$host_pid" || demo_status=$?
host_pid=""
[ "$demo_status" -eq 0 ] || fail "the host ended with status $demo_status: $(cat "$work/demo.out")"
for _ in $(seq 1 50); do
  grep -q 'STOPPING=1' "$work/notify.log" && break
  sleep 0.1
done
grep -q 'STOPPING=1' "$work/notify.log" || fail "the host sent no STOPPING=1"
kill "$reader_pid" 2>/dev/null || true
wait "$reader_pid" 2>/dev/null || true
reader_pid=""
rm -f /etc/vendral/demo.dravsh /etc/vendral/demo.env
if [ "$made_etc" -eq 1 ]; then rmdir /etc/vendral; fi
made_etc=0

say "building a plug-in against the installed package"
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(sumPlugin LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(vendral 0.1 REQUIRED)
add_library(sumPlugin MODULE sumPlugin.cpp)
target_link_libraries(sumPlugin PRIVATE vendral::vendral)
set_target_properties(sumPlugin PROPERTIES CXX_VISIBILITY_PRESET hidden)
EOF
cat >"$work/src/sumPlugin.cpp" <<'EOF'
// "sum": answers {double value = a + b}, or an error status when a or b is missing.
#include <memory>

#include "ezchannelRPC.h"
#include "morvel/pvData.h"
#include "pv/service.h"
#include "pv/vendralExport.h"

namespace {

using namespace tarvic;

class Sum : public vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const lantra::ChannelRPCRequester::shared_pointer& requester,
               const morvel::PVStructurePtr& argument) override {
    auto a = argument->getSubField<morvel::PVScalar>("a");
    auto b = argument->getSubField<morvel::PVScalar>("b");
    if (!a || !b) {
      requester->requestDone(morvel::Status::error("sum needs a and b"), nullptr);
      return;
    }
    morvel::PVStructurePtr response = morvel::StructureBuilder().add("value", morvel::pvDouble).create();
    response->getSubField<morvel::PVDouble>("value")->put(a->getAs<double>() + b->getAs<double>());
    requester->requestDone(morvel::Status::Ok, response);
  }
};

void sumPluginRegister() {
  static auto sum = std::make_shared<vendral::ServiceChannelRPC>("sum", std::make_shared<Sum>());
  (void)sum;
}

}  // namespace

extern "C" {
VENDRAL_API void (*pvar_func_sumPluginRegister)(void) = sumPluginRegister;
}
EOF
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
plugin="$work/build/libsumPlugin.so"
[ -f "$plugin" ] || fail "the plug-in was not built"
grep -q '/usr/include/vendral' "$work/build/CMakeFiles/sumPlugin.dir/flags.make" ||
  fail "the plug-in was not built with the package's include folder"

say "calling it in the installed host"
printf 'load %s\nload libvendralTools.so\nstartPVServiceChannel\nrpcCall sum a=1 b=2\nlistServices\n' \
  "$plugin" >"$work/host.dravsh"
out="$(LANTRA_NETWORK=off timeout 60 /usr/bin/dravsh <"$work/host.dravsh" 2>&1)" ||
  fail "the host failed: $out"
echo "$out"
echo "$out" | grep -Eq '^ *double value 3$' || fail "rpcCall inside the host did not answer 3"
echo "$out" | grep -Eq '^sum +yes +' || fail "listServices did not show sum served"

if [ -x /usr/bin/vendral ]; then
  say "calling it with the installed vendral call"
  mkfifo "$work/stdin"
  printf 'load %s\nstartPVServiceChannel\n' "$plugin" >"$work/serve.dravsh"
  LANTRA_SERVER_PORT=0 timeout 120 /usr/bin/dravsh "$work/serve.dravsh" <"$work/stdin" \
    >"$work/host.out" 2>&1 &
  host_pid=$!
  exec 3>"$work/stdin"  # holds the host's standard input open until the end
  address=""
  for _ in $(seq 1 100); do
    address="$(sed -n 's/^lantra: listening on \(.*\)$/\1/p' "$work/host.out" | head -n 1)"
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || fail "the host did not listen: $(cat "$work/host.out")"
  answer="$(LANTRA_SERVERS="$address" /usr/bin/vendral call --timeout 10 sum a=1 b=2 2>&1)" ||
    fail "vendral call failed: $answer"
  echo "$answer"
  echo "$answer" | grep -Eq '(^|[^0-9.])3([^0-9.]|$)' || fail "vendral call did not answer 3"
  exec 3>&-
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
fi

say "calling it from the installed Python module"
answer="$(cd "$work" && LANTRA_NETWORK=off timeout 60 /usr/bin/python3 -c "
import vendral
vendral.load('$plugin')
vendral.serve()
print(vendral.call('sum', {'a': 1, 'b': 2}))
" 2>&1)" || fail "the Python module failed: $answer"
echo "$answer"
echo "$answer" | grep -q "3" || fail "the Python module did not answer 3"

say "purging"
files="$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{print $6}' | sed 's|^\.||')"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >/dev/null
for pkg in $packages; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
    fail "$pkg is still known to dpkg after purge"
  fi
done
left=""
while read -r path; do
  [ -z "$path" ] && continue
  case "$path" in */) continue ;; esac  # shared folders such as /usr/lib stay
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done <<<"$files"
for folder in /usr/include/vendral /usr/share/doc/vendral /usr/share/doc/vendral-dev \
  /usr/share/doc/vendral-examples /etc/vendral/demo.dravsh /etc/vendral/demo.env \
  /usr/share/doc/python3-vendral /usr/lib/python3/dist-packages/vendral; do
  [ -e "$folder" ] && left="$left $folder"
done
[ -z "$left" ] || fail "left behind after purge:$left"
say "passed"

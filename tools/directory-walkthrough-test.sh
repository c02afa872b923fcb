#!/usr/bin/env bash
# Follows docs/directory.md's "Try it on one machine" literally: takes every shell block
# marked <!-- walkthrough --> from that page, in order and as written, and runs them in one
# shell with the build's dravsh and vendral first on the path. The blocks start three etcd
# members on 127.0.0.1 with authentication on, start a host that registers its names, find
# "sum" through the directory from a client that sends no search datagrams, call it, and
# clean up. This script then checks what they printed: every member healthy, the host's keys
# read back as the client's user, the find's answer marked as the directory's, the call's 3,
# and nothing left behind. A trap stops whatever the blocks started and removes their folder
# however the run ends.
# Usage: tools/directory-walkthrough-test.sh [BUILD_DIR]   (default: build/)
# Skips (exit 0, with the reason) without etcd, etcdctl or openssl. Loopback only; the
# members' ports are picked free here and given to the blocks through ETCD_PORT_BASE.
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
page="$VENDRAL_ROOT/docs/directory.md"

say() { echo "directory-walkthrough: $*"; }
skip() {
  say "skipped: $*"
  exit 0
}
failed=0
fail() {
  echo "directory-walkthrough: FAILED: $*" >&2
  failed=1
}

build="${1:-$VENDRAL_ROOT/build}"
[ -d "$build" ] || skip "no build folder $build (run ./test.sh first)"
build="$(cd "$build" && pwd)"
for tool in etcd etcdctl openssl; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "no $tool here (apt-get install etcd-server etcd-client openssl)"
done
for file in bin/dravsh bin/vendral; do
  [ -x "$build/$file" ] || skip "$build/$file is missing (build first)"
done

# Every mktemp of the blocks lands in this folder, so that the trap finds what they made.
top="$(mktemp -d)"
export TMPDIR="$top"
cleanup() {
  set +e
  local file pid
  for file in "$top"/*/host.pid "$top"/*/etcd.pids; do
    [ -e "$file" ] || continue
    for pid in $(cat "$file"); do
      kill -TERM "$pid" 2>/dev/null
    done
  done
  [ -n "${runner:-}" ] && kill -TERM "$runner" 2>/dev/null
  sleep 0.5
  for file in "$top"/*/host.pid "$top"/*/etcd.pids; do
    [ -e "$file" ] || continue
    for pid in $(cat "$file"); do
      kill -KILL "$pid" 2>/dev/null
    done
  done
  rm -rf "$top"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The marked blocks: a marker line, then a ```sh fence at once, then the block to its fence.
awk -v page="$page" '
  inBlock && /^```$/ { inBlock = 0; blocks++; next }
  inBlock { print; next }
  expectFence { if ($0 != "```sh") { print "marker at line " NR - 1 " of " page \
      " is not followed by a ```sh block" > "/dev/stderr"; exit 1 }
    expectFence = 0; inBlock = 1; print "# block " blocks + 1; next }
  $0 == "<!-- walkthrough -->" { expectFence = 1 }
  END { if (inBlock || expectFence) { print "unclosed block in " page > "/dev/stderr"; exit 1 }
    if (blocks == 0) { print "no walkthrough blocks in " page > "/dev/stderr"; exit 1 } }
' "$page" >"$top/walkthrough.sh"
say "$(grep -c '^# block ' "$top/walkthrough.sh") blocks from docs/directory.md"

# Six ports in a row that nothing listens on.
listening() {
  ss -Htln 2>/dev/null | awk '{ print $4 }' | sed 's/.*://'
}
base=""
taken="$(listening)"
for candidate in $(seq 23790 10 24790); do
  free=1
  for port in $(seq $((candidate + 1)) $((candidate + 6))); do
    if grep -qx "$port" <<<"$taken"; then
      free=0
      break
    fi
  done
  if [ "$free" -eq 1 ]; then
    base=$candidate
    break
  fi
done
[ -n "$base" ] || skip "no six free ports in a row between 23791 and 24796"

start=$SECONDS
set +e
env -u LANTRA_DIRECTORY -u LANTRA_SEARCH_ADDRESSES -u LANTRA_SERVERS -u ETCDCTL_ENDPOINTS \
  PATH="$build/bin:$PATH" ETCD_PORT_BASE="$base" \
  timeout 60 bash -e "$top/walkthrough.sh" >"$top/out" 2>&1 &
runner=$!
wait "$runner"
status=$?
runner=""
set -e
took=$((SECONDS - start))

if [ "$status" -ne 0 ]; then
  cat "$top/out" >&2
  for log in "$top"/*/host.log "$top"/*/m1.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  fail "the walkthrough's blocks stopped with status $status after $took s"
  exit 1
fi

healthy=$(grep -c '127\.0\.0\.1:[0-9]* is healthy' "$top/out" || true)
[ "$healthy" -eq 3 ] || fail "$healthy of 3 members said they were healthy"
for name in sum echo; do
  grep -q "^/vendral/names/$name/127\.0\.0\.1:[0-9]*$" "$top/out" ||
    fail "no key for $name read back from the directory"
done
grep -q '"address":"127.0.0.1"' "$top/out" || fail "no entry value holds the host's address"
if grep -q '^sum 127\.0\.0\.1:[0-9]* (directory)$' "$top/out"; then
  say "$(grep '^sum 127' "$top/out")"
else
  fail "vendral find sum did not answer from the directory"
fi
grep -Eq '^ *(double value )?3$' "$top/out" || fail "vendral call sum a=1 b=2 did not answer 3"
if ls -d "$top"/tmp.* >/dev/null 2>&1; then
  fail "the last block left its folder behind"
fi
if [ "$failed" -ne 0 ]; then
  cat "$top/out" >&2
  exit 1
fi
say "passed in $took s"

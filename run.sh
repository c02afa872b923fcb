#!/usr/bin/env bash
# Builds vendral, starts the dravsh host serving the example services "sum" and "echo" on
# loopback, and calls them from a separate process with the command-line client `vendral`.
# On a terminal it then stays in the host's shell (leave it with `exit`); without one it stops
# the host and exits 0.
# Usage: ./run.sh                      the demonstration above
#        ./run.sh [dravsh arguments...] the host alone, with those arguments
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"

vendral_install_packages
vendral_build "$VENDRAL_ROOT/build" -DVENDRAL_BUILD_TESTS=OFF

cd "$VENDRAL_ROOT/build"
if [ "$#" -gt 0 ]; then
  exec ./bin/dravsh "$@"
fi

SCRIPT="$VENDRAL_ROOT/examples/host.dravsh"
work="$(mktemp -d)"
host=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$host" ] && kill -0 "$host" 2>/dev/null; then
    kill "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Calls the services once the host answers, from a process of its own.
call_examples() {
  if ! ./bin/vendral find --timeout 20 sum echo >/dev/null; then
    echo "run.sh: the host did not come up" >&2
    return 1
  fi
  echo "\$ vendral call sum a=1 b=2"
  ./bin/vendral call sum a=1 b=2
  echo "\$ vendral call --json echo greeting=\"hello world\" count=3"
  ./bin/vendral call --json echo greeting="hello world" count=3
}

if [ -t 0 ] && [ -t 1 ]; then
  ( call_examples && echo "In a second terminal: $VENDRAL_ROOT/build/bin/vendral call sum a=1 b=2" ) &
  ./bin/dravsh "$SCRIPT"
  exit 0
fi

mkfifo "$work/input"
./bin/dravsh "$SCRIPT" <"$work/input" &
host=$!
exec 3>"$work/input"
call_examples
# The end of its input ends the host.
exec 3>&-
wait "$host"
host=""

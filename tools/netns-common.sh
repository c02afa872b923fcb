# shellcheck shell=bash
# Helpers shared by the scripts that run hosts in network namespaces (tools/netns-test.sh,
# bench/storm.sh). Sourced, not run.

# stopAll PID...: asks each to end with SIGTERM, waits up to 5 s for all of them together, then
# kills whoever is left.
stopAll() {
  local pid left
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    left=0
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && left=1
    done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

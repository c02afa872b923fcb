#!/usr/bin/env bash
# Follows the service writer's guide (docs/service-guide.md) literally: installs this build into
# a fresh prefix, writes the guide's files into an empty folder, and runs the guide's commands
# there.
# Usage: tools/guide-test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

# A line "File `PATH`:" names the file that the fenced block after it holds; the one block
# after a line starting "Commands" holds the commands, run in the folder the files are in.
python3 - "$root/docs/service-guide.md" "$work/guide" <<'PY'
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
out = sys.argv[2]
files = re.findall(r"^File `([^`]+)`:\n\n```[a-z]*\n(.*?)^```", text, re.S | re.M)
commands = re.findall(r"^Commands\b[^\n]*:\n\n```[a-z]*\n(.*?)^```", text, re.S | re.M)
if not files or len(commands) != 1:
    sys.exit("guide-test: the guide has no files or not exactly one block of commands")
for name, body in files + [("run.sh", commands[0])]:
    path = os.path.normpath(os.path.join(out, name))
    if not path.startswith(out + os.sep):
        sys.exit("guide-test: the guide names a file outside its folder: " + name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)
PY

cd "$work/guide"
export PATH="$work/prefix/bin:$PATH"
export CMAKE_PREFIX_PATH="$work/prefix"
export LANTRA_NETWORK=off
out="$(bash -e run.sh 2>&1)" || { printf '%s\n' "$out"; echo "guide-test: the guide's commands failed" >&2; exit 1; }
printf '%s\n' "$out"
for expected in "hello, world" "refused: hello needs a name"; do
  if ! grep -qF "$expected" <<<"$out"; then
    echo "guide-test: the guide's run did not print \"$expected\"" >&2
    exit 1
  fi
done
[ "$(grep -cF 'hello, world' <<<"$out")" -ge 2 ] || { echo "guide-test: the host did not answer" >&2; exit 1; }
echo "guide-test: the service writer's guide works as written"

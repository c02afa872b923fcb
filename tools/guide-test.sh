#!/usr/bin/env bash
# Follows the service writer's guide (docs/service-guide.md) literally: installs this build into
# a fresh prefix, writes the guide's files into an empty folder, and runs the guide's commands
# there. It first checks that the links of the README and of docs/ resolve.
# Usage: tools/guide-test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The documents' own links first: every relative link of README.md, platform/README.md and
# docs/*.md names a file that exists, and a heading of it where the link names one.
python3 - "$root" <<'PY'
import glob, os, re, sys
root = sys.argv[1]
def headings(path):
    found, fenced = set(), False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#+\s", line):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found
pages = [os.path.join(root, "README.md"), os.path.join(root, "platform", "README.md")]
pages += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
broken = []
for page in pages:
    text = re.sub(r"```.*?```", "", open(page, encoding="utf-8").read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(full) or (anchor and anchor not in headings(full)):
            broken.append(os.path.relpath(page, root) + ": " + target)
if broken:
    sys.exit("guide-test: broken links:\n  " + "\n  ".join(broken))
PY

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

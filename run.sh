#!/usr/bin/env bash
# Builds vendral and runs the example: the dravsh host loads libvendral.so and the example
# plug-in, serves the "sum" and "echo" services and calls them through the RPC client.
# Usage: ./run.sh [dravsh arguments...]   (default: the example script)
set -euo pipefail
VENDRAL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tools/common.sh
. "$VENDRAL_ROOT/tools/common.sh"

vendral_install_packages
vendral_build "$VENDRAL_ROOT/build" -DVENDRAL_BUILD_TESTS=OFF

cd "$VENDRAL_ROOT/build"
if [ "$#" -eq 0 ]; then
  set -- "$VENDRAL_ROOT/examples/serve.dravsh"
fi
exec ./bin/dravsh "$@" </dev/null

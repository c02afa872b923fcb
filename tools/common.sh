# Shared by run.sh and test.sh: install what the build needs, then configure and build.
# Sourced, not run.

# The build and its tests: compilers, test and benchmark frameworks, and the libraries the
# platform links (Asio, OpenSSL, JSON, libedit, libsystemd, prometheus-cpp, pybind11).
VENDRAL_PACKAGES="g++ clang libclang-rt-14-dev cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libedit-dev libasio-dev libssl-dev openssl nlohmann-json3-dev libsystemd-dev \
prometheus-cpp-dev prometheus pybind11-dev python3-dev python3-numpy python3-pytest python3-pytest-asyncio \
python3-zmq python3-grpcio iproute2 lintian dpkg-dev file systemd tmux ninja-build"

vendral_install_packages() {
  local missing=""
  for pkg in $VENDRAL_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
  else
    echo "These packages are missing. Install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
}

# vendral_build BUILD_DIR [cmake options...]
# VENDRAL_TARGETS, when set, names the only targets to build (default: all).
vendral_build() {
  local dir="$1"
  shift
  local jobs generator=() targets=()
  jobs="$(nproc 2>/dev/null || echo 2)"
  # Ninja for a new tree; a tree made before keeps the generator it was made with.
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  if [ -n "${VENDRAL_TARGETS:-}" ]; then
    # shellcheck disable=SC2206
    targets=(--target $VENDRAL_TARGETS)
  fi
  cmake "${generator[@]}" -S "$VENDRAL_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

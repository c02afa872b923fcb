# Shared by run.sh, test.sh and the tools: the packages each of them installs, and the
# configure-and-build step. Sourced, not run.

# What building and running need: compilers and build tools, the libraries the platform and
# the programs link (Asio, OpenSSL, libcurl on OpenSSL for the etcd directory, JSON, libedit,
# libsystemd, prometheus-cpp, CLI11), and
# pybind11 with the interpreter's headers and numpy for the Python module.
VENDRAL_BUILD_PACKAGES="g++ cmake make pkg-config ninja-build \
libedit-dev libasio-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsystemd-dev prometheus-cpp-dev libcli11-dev \
pybind11-dev python3-dev python3-numpy"

# What only the tests and benchmarks add: the test and benchmark frameworks, promtool
# (package prometheus) for the metrics test, systemd-analyze (package systemd) for the unit
# file's test, pytest for the Python tests, and the libraries and Python modules that the
# benchmarks compare vendral with (ZeroMQ, gRPC).
VENDRAL_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev prometheus systemd \
python3-pytest python3-pytest-asyncio \
libzmq3-dev cppzmq-dev libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc python3-zmq python3-grpcio"

# vendral_install_packages [PACKAGE...]
# Installs those Debian packages that are missing (default: the build packages); as root with
# apt-get, otherwise it names the command and exits 1.
vendral_install_packages() {
  local missing="" wanted="$*"
  [ -n "$wanted" ] || wanted="$VENDRAL_BUILD_PACKAGES"
  for pkg in $wanted; do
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

# Shared set-up for scripts/run.sh and scripts/test.sh: installs missing Debian packages and
# builds the project. Source it; don't run it.

QH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

QH_PACKAGES=(
  cmake g++ make pkg-config ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libhiredis-dev libsqlite3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev redis-server python3-aiosmtpd libjs-chart.js chromium fonts-noto-color-emoji curl
  systemd sqlite3 prometheus-cpp-dev prometheus
)

# Only the fuzz targets need these (scripts/fuzz.sh, and scripts/test.sh replaying their corpora).
QH_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)

# Each line says how long the script has run, so a slow step shows in the CI log.
qh_log() { printf '==> [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*" >&2; }

# Installs whatever of QH_PACKAGES (plus any given) is missing. Needs root (or sudo).
qh_ensure_packages() {
  local missing=() pkg
  for pkg in "${QH_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { qh_log "need root to install: ${missing[*]}"; return 1; }
    sudo="sudo"
  fi
  qh_log "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# qh_build DIR [cmake options...]: configures and builds into DIR (only the targets named in
# QH_BUILD_TARGETS when that is set).
qh_build() {
  local dir="$1"; shift
  local jobs; jobs="$(nproc 2>/dev/null || echo 2)"
  cmake -S "$QH_ROOT" -B "$dir" "$@" >/dev/null
  local targets=()
  [ -n "${QH_BUILD_TARGETS:-}" ] && targets=(--target ${QH_BUILD_TARGETS})
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

# qh_build_fuzzers: installs clang and builds the libFuzzer targets (with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz.
qh_build_fuzzers() {
  qh_ensure_packages "${QH_FUZZ_PACKAGES[@]}"
  QH_BUILD_TARGETS=fuzzers qh_build "$QH_ROOT/build-fuzz" \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_FUZZ=ON -DQH_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
}

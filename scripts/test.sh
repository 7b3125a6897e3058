#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz
# target once over its seed corpus (fuzz/corpus).
#   QH_SKIP_SANITIZE=1 scripts/test.sh   skips the sanitizer run
#   QH_SKIP_FUZZ=1 scripts/test.sh       skips the fuzz corpus replay
#   scripts/test.sh -R Config            passes extra arguments to ctest
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/setup.sh"

# One install for everything the run needs (the fuzz replay's clang too).
if [ "${QH_SKIP_FUZZ:-0}" != "1" ]; then qh_ensure_packages "${QH_FUZZ_PACKAGES[@]}"; else qh_ensure_packages; fi
command -v npm >/dev/null || qh_ensure_packages nodejs npm
# The tests run against the pinned PocketBase (or POCKETBASE_BIN).
qh_ensure_pocketbase
# JavaScript packages the browser tests of the dashboard page drive.
qh_log "installing test packages from npm"
npm ci --prefix "$QH_ROOT/tests/browser" --no-audit --no-fund --loglevel=error
export QH_REQUIRE_NODE_TESTS=1

status=0
run_suite() {
  local dir="$1"; shift
  qh_log "building $dir"
  qh_build "$QH_ROOT/$dir" "$@"
  qh_log "testing $dir"
  (cd "$QH_ROOT/$dir" && ctest --output-on-failure -j2 --timeout 300 "${CTEST_ARGS[@]}") || status=1
}

CTEST_ARGS=("$@")
# Optimised as shipped, with line tables only: full debug information costs a third of the
# build time and a test failure's backtrace needs no more.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_SANITIZE=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
if [ "${QH_SKIP_SANITIZE:-0}" != "1" ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # A debug build: at -O1 GCC 12 inlines the coroutine frames' allocation and then reports its
  # own sized delete as a mismatch (-Wmismatched-new-delete, a false positive). Line tables only,
  # as above: the sanitizers' reports need file and line, and full debug information costs
  # minutes of a two-core run.
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQH_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1"
fi
if [ "${QH_SKIP_FUZZ:-0}" != "1" ]; then
  qh_log "building build-fuzz"
  qh_build_fuzzers
  qh_log "replaying the fuzz corpora"
  (cd "$QH_ROOT/build-fuzz" && ctest --output-on-failure -j2 --timeout 300) || status=1
fi
exit $status

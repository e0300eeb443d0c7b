#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs every test: the normal build (unit,
# integration with real tools and a real news server, offscreen widgets, the program under Xvfb),
# then the engine's unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
#
# Both builds leave out what no test needs, so the whole run stays well within 45 minutes on two
# cores: no debug information in the normal build (a quarter of its compile time), no benchmarks
# (the program's build command builds them), and only line tables in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-test-servers
jobs="$(nproc)"

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBEX_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
# A failing test does not stop the run here: the sanitizer pass runs all the same, and the run's
# result counts both passes.
normal=0
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900) || normal=$?

# This pass runs the unit tests only, so it builds neither the window nor the benchmarks nor the
# integration test programs.
bash scripts/build.sh build-asan -DNIMBEX_SANITIZE=ON -DNIMBEX_BUILD_GUI=OFF -DNIMBEX_BUILD_BENCH=OFF \
  -DNIMBEX_BUILD_INTEGRATION_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1"
sanitized=0
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit --timeout 900) || sanitized=$?

if [ "$normal" != 0 ] || [ "$sanitized" != 0 ]; then
  [ "$normal" = 0 ] || echo "run-tests: tests of the normal build failed" >&2
  [ "$sanitized" = 0 ] || echo "run-tests: tests of the sanitizer build failed" >&2
  exit 1
fi

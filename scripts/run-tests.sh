#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs every test: the normal build (unit,
# integration with real tools and a real news server, offscreen widgets), then the engine tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-test-servers
jobs="$(nproc)"

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

# This pass runs the unit tests only, so it builds neither the window nor the benchmarks nor the
# integration test programs.
bash scripts/build.sh build-asan -DNIMBEX_SANITIZE=ON -DNIMBEX_BUILD_GUI=OFF -DNIMBEX_BUILD_BENCH=OFF \
  -DNIMBEX_BUILD_INTEGRATION_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit --timeout 900)

# The window's pages again under the sanitizers: pages destroyed while their workers still run.
bash scripts/build.sh build-asan-gui -DNIMBEX_SANITIZE=ON -DNIMBEX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan-gui && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L gui -E gui_xvfb_smoke --timeout 900)
(cd build-asan-gui && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -R 'FtpServerTest' --timeout 900)

#!/usr/bin/env bash
# Sets up, builds and runs every test twice: the normal build with warnings as errors, and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build -DQX_WERROR=ON
(cd build && ctest --output-on-failure --timeout 300 -j "$jobs")

scripts/setup.sh build-asan -DQX_WERROR=ON -DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs")

#!/usr/bin/env bash
# Sets up, builds and runs every test twice: the normal build with warnings as errors, and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz target
# (libFuzzer, clang) for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build -DQX_WERROR=ON
(cd build && ctest --output-on-failure --timeout 300 -j "$jobs" -LE 'device|realtime')
# Real-time playback and recording on a private sound server, and the tests that count events
# per wall-clock interval: one at a time, nothing else competing for the cores.
(cd build && ctest --output-on-failure --timeout 300 -L 'device|realtime')

scripts/setup.sh build-asan -DQX_WERROR=ON -DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Real-time tests are left out here: the sanitizers slow audio threads below real time.
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'device|realtime')

scripts/setup.sh build-fuzz -DQX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build-fuzz && ctest --output-on-failure --timeout 300 -j "$jobs" -L fuzz)

#!/usr/bin/env bash
# Sets up, builds and runs every test twice: the normal build with warnings as errors (then the
# Debian package, unpacked and tried), and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; then the engine's and hosts'
# tests under ThreadSanitizer; then runs each fuzz target (libFuzzer, clang) for a while.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build -DQX_WERROR=ON
(cd build && ctest --output-on-failure --timeout 300 -j "$jobs" -LE 'device|realtime')
# Real-time playback and recording on a private sound server, and the tests that count events
# per wall-clock interval: one at a time, nothing else competing for the cores.
(cd build && ctest --output-on-failure --timeout 300 -L 'device|realtime')

# The Debian package: built, unpacked into a staging folder, its desktop entry and AppStream
# metadata validated, and the installed command's demo run from there (it must find its
# effect process, decoder module and example effect where the package put them).
scripts/package.sh
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
dpkg -x build-pkg/quillmox_*.deb "$stage"
desktop-file-validate "$stage"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$stage"/usr/share/metainfo/*.metainfo.xml
(cd "$stage" && ./usr/bin/quillmox-render --demo -o demo.wav && test -s demo.wav)

scripts/setup.sh build-asan -DQX_WERROR=ON -DQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# intercept_tls_get_addr=0: this compiler's sanitizer runtime takes a thread's dynamic TLS
# block that happens to start 16 bytes into a page for an old glibc's header and reads its
# bounds from the two words before it; the leak checker's tracer then dies on them at exit
# ("Tracer caught signal 11"), now and then, after every test passed. The blocks are heap
# memory reachable from the thread's own records, so the leak check loses nothing.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Real-time tests are left out here: the sanitizers slow audio threads below real time.
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'device|realtime|sweep')

# ThreadSanitizer over the engine's, the session's and the effect hosts' tests (their threads:
# decoders, mixer, clock, effect processes, the hosts' UI pump, the LV2 worker and UI rings).
# Only those targets are built. Real plug-ins' own UIs bring toolkits whose threads the checker
# cannot follow (GLib, pango): that one test is left out here.
cmake -S . -B build-tsan -G Ninja -DQX_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan --parallel "$jobs" --target graph_tests audiofiles_tests engine_tests \
  session_tests vst2_tests vst3_tests lv2_tests clap_tests measure_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp"
# Only the targets built above have tests here; the others are listed as not built (the
# window's tests by their own names).
(cd build-tsan && ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'device|realtime|fuzz|sweep' \
  -E '_NOT_BUILT|^app_|^LV2RealUIs\.')

scripts/setup.sh build-fuzz -DQX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build-fuzz && ctest --output-on-failure --timeout 300 -j "$jobs" -L fuzz)

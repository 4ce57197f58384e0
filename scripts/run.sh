#!/usr/bin/env bash
# Sets up, builds and runs the main job: the built-in demo song through the example echo
# effect, rendered by quillmox-render into build/quillmox-demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/bin/quillmox-render --demo -o build/quillmox-demo.wav

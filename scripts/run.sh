#!/usr/bin/env bash
# Sets up, builds and starts the program (build/bin/quillmox; its menu entry and icon are
# installed for this user). Without an X11 display it says so and runs the headless main job
# instead: the built-in demo song through the example echo effect, rendered by
# quillmox-render into build/quillmox-demo.wav. Arguments go to quillmox (for example a file).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
if [ -n "${DISPLAY:-}" ]; then
  exec build/bin/quillmox "$@"
fi
echo "run: no X11 display (DISPLAY is not set), so the window cannot open; rendering the demo instead."
build/bin/quillmox-render --demo -o build/quillmox-demo.wav

#!/usr/bin/env bash
# Sets up and builds the program. The headless render command will become the main job
# here once it exists; for now the build itself is the job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
echo "Built. Programs are in build/bin/."

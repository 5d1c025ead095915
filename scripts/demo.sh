#!/usr/bin/env bash
# The main job. The mailbox service is not built yet: for now this installs what is missing,
# builds the release and runs the platform layer's own checks as a smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --test-dir build/release -L unit -j "$(nproc)" --output-on-failure

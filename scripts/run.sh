#!/usr/bin/env bash
# Installs what is missing, builds Vornell and starts it on the current X11 desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --run-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target vornell
exec ./build/vornell

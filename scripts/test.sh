#!/usr/bin/env bash
# Installs what is missing, builds Vornell and its tests, and runs every test: the C++ unit
# tests, the page modules under node, the page in Chromium and the end-to-end tests of the real
# executable on a private X server, D-Bus session, keyring and sound server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNELL_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 900

#!/usr/bin/env bash
# Installs what is missing, builds Release, runs malvorn with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/scripts/deps.sh"
malvorn_install_packages "${MALVORN_BUILD_PACKAGES[@]}"
build="$here/build-release"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMALVORN_TESTS=OFF -DMALVORN_BENCH=OFF >/dev/null
cmake --build "$build" --target malvorn -j "$(nproc)" >/dev/null
exec "$build/malvorn" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, runs every test through CTest.
#   ./test.sh            Release build with tests (build/)
#   ./test.sh --asan     Debug build with AddressSanitizer and UBSan (build-asan/)
#   further arguments are passed to ctest (for example -R tokenizer)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/scripts/deps.sh"
malvorn_install_packages "${MALVORN_BUILD_PACKAGES[@]}" "${MALVORN_TEST_PACKAGES[@]}"
build="$here/build"
cmake_args=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--asan" ]; then
  shift
  build="$here/build-asan"
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DMALVORN_ASAN=ON -DMALVORN_BENCH=OFF)
fi
jobs=${MALVORN_JOBS:-$(nproc)}
cmake -S "$here" -B "$build" "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900 "$@" </dev/null

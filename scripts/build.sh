#!/usr/bin/env bash
# Configures and builds everything into a build directory (ccache when present).
# Usage: build.sh [BUILD_DIR] [cmake -D options...]   (BUILD_DIR defaults to ./build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then dir=$1; shift; fi
jobs=$(nproc)
# Cache hits across clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# Options given later override the default build type.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$jobs"

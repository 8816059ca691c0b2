#!/usr/bin/env bash
# Builds ZirovaNet and starts it. Arguments are passed on to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh --target ZirovaNet
exec "${ZIROVA_BUILD_DIR:-build}/src/app/ZirovaNet" "$@"

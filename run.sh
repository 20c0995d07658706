#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service in the foreground on 127.0.0.1:24002.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tessaloom-proxy ide-aiserver

# The proxy starts its completion servers as usr/bin/ide-aiserver under its working directory.
# Unless one is there already, the stand-in server built with the proxy takes that place.
mkdir -p usr/bin
if [ ! -e usr/bin/ide-aiserver ] || [ -L usr/bin/ide-aiserver ]; then
  ln -sf "$PWD/build/ide-aiserver" usr/bin/ide-aiserver
fi

export AI_NATIVE_ENV="${AI_NATIVE_ENV:-desktop}"
# The stand-in is a native program: let the proxy run it directly rather than through node.
if [ -z "${ZELKO_ELECTRON_PATH:-}" ] && [ -L usr/bin/ide-aiserver ]; then
  export ZELKO_ELECTRON_PATH="$PWD/usr/bin/ide-aiserver"
fi
exec ./build/tessaloom-proxy "$@"

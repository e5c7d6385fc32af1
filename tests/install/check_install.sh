#!/bin/sh
# Installs the build into a scratch prefix and checks the installed layout: the preload
# object, the public header and a pkg-config file that points into that prefix.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libquarvelix.so include/quarvelix/quarvelix.h lib/pkgconfig/quarvelix.pc; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quarvelix)
case "$flags" in
  *"-I$prefix/"*"-L$prefix/"*|*"-L$prefix/"*"-I$prefix/"*) ;;
  *) echo "pkg-config flags do not point into the prefix: $flags"; exit 1 ;;
esac
echo "installed layout as expected"

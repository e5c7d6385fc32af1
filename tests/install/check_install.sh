#!/bin/sh
# Installs the build into a scratch prefix and checks the installed layout: the preload
# object, the public header, a pkg-config file that points into that prefix, and the
# quarvelix command, which finds the library beside it in that prefix. The second argument,
# when given, is the emulator that runs the build's programs.
set -eu
build=$1
emulator=${2:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libquarvelix.so lib/libquarvelix-control.so include/quarvelix/quarvelix.h \
         include/quarvelix/control.h lib/pkgconfig/quarvelix.pc bin/quarvelix; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$prefix/bin/quarvelix" ] || { echo "bin/quarvelix is not executable"; exit 1; }
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quarvelix)
case "$flags" in
  *"-I$prefix/"*"-L$prefix/"*|*"-L$prefix/"*"-I$prefix/"*) ;;
  *) echo "pkg-config flags do not point into the prefix: $flags"; exit 1 ;;
esac
# The program is a shell of the host's own architecture: it only shows what it was given
# (a loader that cannot preload an object of another architecture says so and goes on).
# shellcheck disable=SC2016
preload=$($emulator "$prefix/bin/quarvelix" run -- sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
expected=$(cd "$prefix/lib" && pwd -P)/libquarvelix.so
[ "$preload" = "$expected" ] || { echo "run preloads '$preload', not $expected"; exit 1; }
# The Python package, where that prefix's Python looks, with its pytest plugin declared.
package=$(echo "$prefix"/lib/python3*/*-packages)
[ -f "$package/quarvelix/pytest_plugin.py" ] || { echo "missing the Python package"; exit 1; }
plugin=$(PYTHONPATH=$package python3 -c 'from importlib.metadata import distribution
print(*[e.value for e in distribution("quarvelix").entry_points if e.group == "pytest11"])')
[ "$plugin" = "quarvelix.pytest_plugin" ] || { echo "no pytest plugin declared: '$plugin'"; exit 1; }
echo "installed layout as expected"

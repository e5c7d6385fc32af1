#!/bin/sh
# make deb's package, made by CPack from this build tree and unpacked with dpkg -x into a
# scratch tree: it holds what make install installs, under usr/, with the Python package
# where Debian's python3 looks; there the command runs curl under a latency against a
# loopback server, preloading the library beside itself, and python3 imports the package,
# sees its pytest entry point and, under that command, reaches the control library.
# Arguments: the build tree and its demo HTTP server. Exits 77 (skipped) without dpkg-deb
# or curl.
set -eu
build=$1
server=$2
for tool in dpkg-deb curl; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool here"; exit 77; }
done
python=/usr/bin/python3

work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || {
  cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/quarvelix_*.deb)
[ "$(dpkg-deb -f "$deb" Depends)" = "libc6 (>= 2.36)" ] || {
  echo "depends on: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' || true)
[ -z "$outside" ] || { echo "files outside /usr: $outside"; exit 1; }

root="$work/root"
dpkg-deb -x "$deb" "$root"
packages="$root/usr/lib/python3/dist-packages"
for f in bin/quarvelix lib/libquarvelix.so lib/libquarvelix-control.so \
         include/quarvelix/quarvelix.h include/quarvelix/control.h lib/pkgconfig/quarvelix.pc \
         lib/python3/dist-packages/quarvelix/__init__.py \
         lib/python3/dist-packages/quarvelix/pytest_plugin.py; do
  [ -f "$root/usr/$f" ] || { echo "the package lacks /usr/$f"; exit 1; }
done
quarvelix="$root/usr/bin/quarvelix"
library=$(cd "$root/usr/lib" && pwd -P)/libquarvelix.so

# shellcheck disable=SC2016
preload=$("$quarvelix" run -- sh -c 'printf %s "$LD_PRELOAD"')
[ "$preload" = "$library" ] || { echo "run preloads '$preload', not $library"; exit 1; }

"$server" 30 >"$work/port" &
server_pid=$!
tries=0
while [ ! -s "$work/port" ] && [ "$tries" -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
url="http://127.0.0.1:$(cat "$work/port")/"
connect=$("$quarvelix" run --latency 100ms -- curl -sS -o /dev/null -w '%{time_connect}' "$url")
if ! "$python" -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 0.1 else 1)" "$connect"; then
  echo "curl connected in ${connect}s under a 100ms latency"; exit 1
fi

imported=$(PYTHONPATH="$packages" "$python" -c 'import quarvelix; print(quarvelix.__file__)')
case "$imported" in
  "$packages"/quarvelix/*) ;;
  *) echo "python3 imported quarvelix from $imported"; exit 1 ;;
esac
plugin=$(PYTHONPATH="$packages" "$python" -c 'from importlib.metadata import distribution
print(*[e.value for e in distribution("quarvelix").entry_points if e.group == "pytest11"])')
[ "$plugin" = "quarvelix.pytest_plugin" ] || { echo "no pytest plugin declared: '$plugin'"; exit 1; }
available=$(PYTHONPATH="$packages" "$quarvelix" run -- "$python" -c 'import quarvelix
print(quarvelix.available())')
[ "$available" = True ] || { echo "under the package's command, quarvelix.available(): $available"; exit 1; }
echo "the package unpacks into a tree that works: curl connected in ${connect}s"

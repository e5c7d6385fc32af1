#!/bin/sh
# The init container's copy step: quarvelix-install is linked statically (the image holds
# no C library), copies the command and the library from an image tree into a volume, and
# the copied command runs its programs with the copied library beside it.
# Arguments: quarvelix-install, the command, the library, and the emulator (or nothing).
set -eu
install=$1
command=$2
library=$3
emulator=${4:-}

if readelf -lW "$install" | grep -q 'Requesting program interpreter'; then
  echo "$install is not statically linked"; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/image/bin" "$work/image/lib" "$work/volume"
cp "$command" "$work/image/bin/quarvelix"
cp "$library" "$work/image/lib/libquarvelix.so"
umask 077  # the copies are readable by the application's user whatever the umask
$emulator "$install" "$work/image" "$work/volume" >/dev/null
for f in bin/quarvelix lib/libquarvelix.so; do
  cmp -s "$work/image/$f" "$work/volume/$f" || { echo "$f was not copied whole"; exit 1; }
  [ "$(stat -c %a "$work/volume/$f")" = 755 ] || { echo "$f: mode $(stat -c %a "$work/volume/$f")"; exit 1; }
done
leftover=$(find "$work/volume" -name '*.partial')
[ -z "$leftover" ] || { echo "left behind: $leftover"; exit 1; }
# Missing files are refused.
if $emulator "$install" "$work/volume/lib" "$work/elsewhere" 2>/dev/null; then
  echo "a tree without the files was copied"; exit 1
fi
# shellcheck disable=SC2016
preload=$($emulator "$work/volume/bin/quarvelix" run -- sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
[ "$preload" = "$work/volume/lib/libquarvelix.so" ] || {
  echo "the copied command preloads '$preload'"; exit 1; }
echo "copied, and the copy finds its library"

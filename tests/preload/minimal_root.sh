#!/bin/sh
# The library in a directory tree that holds only the C library, its loader, the library
# and a probe program, as a distroless image does: the probe, started there by
# quarvelix run through a user namespace and chroot (no root needed), gets the refusal the
# policy asks for. Nothing else in the tree could load a C++ runtime or zlib, so a library
# that needed one would be passed over by the loader and the probe would connect.
# Exits 77 (skipped) where the kernel allows no user namespace.
set -eu
cli=$1
library=$2
probe=$3

if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "skipped: this kernel allows no unprivileged user and mount namespace"
  exit 77
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# Each file at its own absolute path, so that the loader and the preload find it there as
# outside: the loader the probe names, and what it needs (the C library).
copy() {
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
}
interpreter=$(readelf -lW "$probe" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
copy "$interpreter"
ldd "$probe" | awk '/=> \// {print $3}' | while read -r needed; do copy "$needed"; done
copy "$library"
cp "$probe" "$root/probe"
mkdir -p "$root/dev/shm"
files=$(cd "$root" && find . -type f | sort | tr '\n' ' ')

# In a user namespace of our own: /dev/shm, where run makes the policy region, is bound into
# the tree, and the probe runs there.
enter='mount --bind /dev/shm "$1/dev/shm" && exec chroot "$1" /probe'
plain=$(unshare --user --map-root-user --mount sh -c "$enter" sh "$root")
[ "$plain" = connected ] || { echo "without the library the probe says: $plain"; exit 1; }
faulted=$("$cli" run --lib "$library" --conn-error refused:100% -- \
  unshare --user --map-root-user --mount sh -c "$enter" sh "$root")
[ "$faulted" = refused ] || {
  echo "under quarvelix run in the tree ($files) the probe says: $faulted"; exit 1; }
echo "the probe was refused in a tree of $files"

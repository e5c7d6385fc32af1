#!/bin/sh
# The preloaded library, the command and the control library need the C library and its
# loader alone (the C++ runtime and zlib are linked in), and export nothing of what is linked
# in: the libraries exactly their version scripts' symbols, the command only the C
# library's variables it refers to (copy relocations, which carry the C library's version)
# and the C start files' _IO_stdin_used (an i386 program exports it).
# Arguments: library, its version script, command, control library, its version script.
set -eu
library=$1
library_map=$2
command=$3
control=$4
control_map=$5

status=0
for object in "$library" "$command" "$control"; do
  needed=$(readelf -dW "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for name in $needed; do
    case "$name" in
      libc.so.6 | ld-linux*.so.2) ;;
      *) echo "$object needs $name"; status=1 ;;
    esac
  done
done

# Names the dynamic symbol table defines, with their version where they carry one.
defined() { nm -D --defined-only "$1" | awk '{print $3}' | sort; }
globals() { sed -n '/global:/,/local:/p' "$1" | grep -E '^\s+[A-Za-z_0-9]+;' | tr -d ' ;' | sort; }
for pair in "$library:$library_map" "$control:$control_map"; do
  object=${pair%%:*}
  extra=$(defined "$object" | grep -vxF "$(globals "${pair#*:}")" || true)
  if [ -n "$extra" ]; then echo "$object exports beyond its version script:"; echo "$extra"; status=1; fi
done
extra=$(defined "$command" | grep -v '@GLIBC_' | grep -vx _IO_stdin_used || true)
if [ -n "$extra" ]; then echo "$command exports:"; echo "$extra"; status=1; fi

[ "$status" = 0 ] && echo "the C library alone, nothing linked in exported"
exit "$status"

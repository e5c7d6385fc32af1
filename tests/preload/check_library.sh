#!/bin/sh
# Checks the built preload object: it exports exactly the symbols of its version
# script that it defines, every hook among them, and runs no constructor of its own
# at load (its init array holds only the toolchain's frame_dummy entry).
set -eu
lib=$1
map=$2
pointer_size=$3

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
allowed=$(sed -n '/global:/,/local:/p' "$map" | grep -E '^\s+[A-Za-z_0-9]+;' | tr -d ' ;' | sort)

leaked=$(printf '%s\n' "$exported" | grep -vxF "$allowed" || true)
if [ -n "$leaked" ]; then
  echo "exported but not in the version script:"; echo "$leaked"; exit 1
fi
for hook in socket connect accept accept4 close close_range closefrom fclose dup dup2 dup3 \
            send sendto write recv recvfrom \
            read getaddrinfo setpriority SSL_set_fd SSL_ctrl SSL_free quarvelix_interceptor_is_active \
            quarvelix_get_policy_name quarvelix_metrics_snapshot \
            quarvelix_advanced_metrics_snapshot quarvelix_metrics_reset; do
  printf '%s\n' "$exported" | grep -qxF "$hook" || { echo "missing export: $hook"; exit 1; }
done

init_size=$(readelf -d "$lib" | awk '/INIT_ARRAYSZ/ {print $3}')
if [ "${init_size:-0}" -gt "$pointer_size" ]; then
  echo "load-time constructors: init array of $init_size bytes"; exit 1
fi
if readelf -S "$lib" | grep -q '\.ctors'; then
  echo "load-time constructors in .ctors"; exit 1
fi
echo "exports and init array as expected"

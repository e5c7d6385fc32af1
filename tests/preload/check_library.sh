#!/bin/sh
# Checks the built preload object: it exports exactly the symbols of its version
# script that it defines, every hook among them, runs no constructor of its own at load
# (its init array holds only the toolchain's frame_dummy entry), and is hardened: bound
# at load with its relocations read-only afterwards, no text relocations, the stack
# protector in use, and, in a fortified build, checked variants of the calls that have
# them.
set -eu
lib=$1
map=$2
pointer_size=$3
fortified=${4:-0}

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
allowed=$(sed -n '/global:/,/local:/p' "$map" | grep -E '^\s+[A-Za-z_0-9]+;' | tr -d ' ;' | sort)

leaked=$(printf '%s\n' "$exported" | grep -vxF "$allowed" || true)
if [ -n "$leaked" ]; then
  echo "exported but not in the version script:"; echo "$leaked"; exit 1
fi
for hook in vfork posix_spawn posix_spawnp socket connect getsockopt shutdown accept accept4 close close_range closefrom fclose dup dup2 dup3 \
            send sendto write writev sendmsg sendmmsg sendfile sendfile64 \
            recv recvfrom read readv recvmsg recvmmsg __read_chk __recv_chk __recvfrom_chk \
            poll ppoll __poll_chk __ppoll_chk select pselect \
            epoll_wait epoll_pwait epoll_pwait2 epoll_ctl getaddrinfo \
            gethostbyname gethostbyname2 gethostbyname_r gethostbyname2_r setpriority SSL_set_fd SSL_ctrl SSL_free quarvelix_interceptor_is_active \
            quarvelix_get_policy_name quarvelix_metrics_snapshot \
            quarvelix_advanced_metrics_snapshot quarvelix_metrics_reset; do
  printf '%s\n' "$exported" | grep -qxF "$hook" || { echo "missing export: $hook"; exit 1; }
done
# On i386 the C library's 64-bit-time variants are hooks of their own.
if [ "$pointer_size" = 4 ]; then
  for hook in __ppoll64 __select64 __pselect64 __epoll_pwait2_time64 \
              __recvmsg64 __sendmsg64 __recvmmsg64 __sendmmsg64; do
    printf '%s\n' "$exported" | grep -qxF "$hook" || { echo "missing export: $hook"; exit 1; }
  done
fi

dynamic=$(readelf -dW "$lib")
init_size=$(printf '%s\n' "$dynamic" | awk '/INIT_ARRAYSZ/ {print $3}')
if [ "${init_size:-0}" -gt "$pointer_size" ]; then
  echo "load-time constructors: init array of $init_size bytes"; exit 1
fi
if readelf -SW "$lib" | grep -q '\.ctors'; then
  echo "load-time constructors in .ctors"; exit 1
fi

# Full RELRO: a GNU_RELRO segment and every symbol bound at load (-z relro -z now).
if ! readelf -lW "$lib" | grep -q 'GNU_RELRO'; then
  echo "no GNU_RELRO segment"; exit 1
fi
if ! printf '%s\n' "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'; then
  echo "not bound at load: no BIND_NOW or FLAGS NOW"; exit 1
fi
if printf '%s\n' "$dynamic" | grep -Eq '\(TEXTREL\)|\(FLAGS\).*TEXTREL'; then
  echo "text relocations"; exit 1
fi

# Imported names without their version suffixes.
imports=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 != "" {sub(/@.*/, "", $8); print $8}' | sort -u)
# The protector's failure path; on i386 it is reached through the local
# __stack_chk_fail_local, which imports the same symbol.
if ! printf '%s\n' "$imports" | grep -qxF __stack_chk_fail; then
  echo "no stack protector: __stack_chk_fail is not imported"; exit 1
fi
if [ "$fortified" = 1 ]; then
  # Fortified headers route every call of these through the checked variant, whether
  # or not the buffer's size is known; a plain import means a call escaped them.
  for call in sprintf snprintf vsprintf vsnprintf; do
    if printf '%s\n' "$imports" | grep -qxF "$call"; then
      echo "unfortified call: $call imported instead of __${call}_chk"; exit 1
    fi
  done
  checked=$(printf '%s\n' "$imports" | grep -E '^__[a-z0-9_]+_chk$' | grep -vxF __stack_chk_fail || true)
  if [ -z "$checked" ]; then
    echo "fortified build without any checked call imported"; exit 1
  fi
fi
echo "exports, init array and hardening as expected"

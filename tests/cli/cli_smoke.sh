#!/bin/sh
# The quarvelix command where it cannot start programs (the emulated i386 build): help,
# refusals and their status, and log and stats of a recording the library made (three
# connects delayed 10 ms, two lookups answered "no such name"), and that every option the
# README names is one the command's help lists. Arguments: the emulator (may be empty), the
# command, the recording, the README.
set -u
emulator=$1
quarvelix="$emulator $2"
recording=$3
readme=$4
failures=0

check() {  # description, expected status, expected text, command...
  what=$1 status=$2 text=$3
  shift 3
  out=$("$@" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ]; then
    echo "FAIL $what: status $got, expected $status"; echo "$out"; failures=$((failures + 1)); return
  fi
  case "$out" in
    *"$text"*) echo "ok   $what" ;;
    *) echo "FAIL $what: no \"$text\" in:"; echo "$out"; failures=$((failures + 1)) ;;
  esac
}

check "help lists the commands" 0 "stats" $quarvelix --help
check "run help has examples" 0 "Examples:" $quarvelix run --help
check "latency bound" 2 '--latency: "61s" is out of range (0 to 60s)' $quarvelix run --latency 61s -- true
check "loss bound" 2 '--loss: "150%" is out of range (0 to 100%)' $quarvelix run --loss 150% -- true
check "unknown unit" 2 'unknown unit "Mb"' $quarvelix run --rate 1Mb -- true
check "ninth target" 2 "at most 8 targets" $quarvelix run --target addr=::1 --target addr=::2 \
  --target addr=::3 --target addr=::4 --target addr=::5 --target addr=::6 --target addr=::7 \
  --target addr=::8 --target addr=::9 -- true
check "five port targets" 2 "take more than the 8 rules" $quarvelix run --target port=1 \
  --target port=2 --target port=3 --target port=4 --target port=5 -- true
check "loose target" 2 '"*." needs a name after it' $quarvelix run --target 'host=*.' -- true
check "contradiction" 2 "--payload-min-len 10B is above --payload-max-len 5B" \
  $quarvelix run --payload-min-len 10 --payload-max-len 5 -- true
check "not a library" 2 "not a shared library" $quarvelix run --lib /etc/passwd -- true
check "unknown backend" 2 '--backend: "ptrace" is not a backend (preload, notify or auto)' \
  $quarvelix run --backend ptrace -- true
# The notify backend's filter is x86_64's: an i386 command says so before starting anything.
if [ -n "$emulator" ]; then
  check "notify on i386" 2 "the notify backend needs an x86_64 build" \
    $quarvelix run --backend notify -- true
fi
check "unknown command" 2 'unknown command "bogus"' $quarvelix bogus
check "log of a device" 1 "is a device" $quarvelix log /dev/zero
check "no program" 2 "no program to run" $quarvelix run --latency 1ms
check "set needs a name" 2 "--name is required" $quarvelix set --latency 1ms
check "show of nothing" 1 "no running program" $quarvelix show --name qx-smoke-absent
check "log" 0 "connect_pre  delay_ns   10ms  sample" $quarvelix log "$recording"
check "log --json" 0 '{"site":"dns_lookup","decision":"nxdomain","value":0,"policy_name":"sample"}' \
  $quarvelix log --json "$recording"
check "stats counts" 0 "connect_pre  delay_ns  3" $quarvelix stats "$recording"
check "stats nxdomain" 0 "dns_lookup   nxdomain  2" $quarvelix stats "$recording"
check "stats delays" 0 "3 delays: min 10ms" $quarvelix stats "$recording"

# A word ending in "-" (`--dns-`) names a family: some listed option must start with it.
# pytest's options (the plugin's among them) and venv's belong to other programs.
helps=$(for command in "" run set show ls log stats; do $quarvelix $command --help; done 2>&1)
before=$failures
options=$(grep -o '`--[a-z0-9-]*' "$readme" | tr -d '`' | sort -u)
[ -n "$options" ] || { echo "FAIL no options found in $readme"; failures=$((failures + 1)); }
for option in $options; do
  case $option in
    --quarvelix|--quarvelix-*|--no-quarvelix|--strict-markers|--system-site-packages) continue ;;
  esac
  case $option in
    *-) pattern="(^|[^a-z0-9-])$option[a-z]" ;;
    *) pattern="(^|[^a-z0-9-])$option([^a-z0-9-]|$)" ;;
  esac
  if ! printf '%s\n' "$helps" | grep -qE -- "$pattern"; then
    echo "FAIL README names $option, which no --help lists"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq "$before" ] && echo "ok   README's options are in the help"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }

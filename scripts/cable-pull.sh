#!/usr/bin/env bash
# Pulls the network cable of a running port and times how long values take to
# flow again. Run as root (it makes a network namespace and nftables rules):
#
#   sudo bash scripts/cable-pull.sh [--seconds N] [--reconnect-delay MS]
#                                   [--connect-timeout MS] [--failover]
#                                   [--build DIR] [--keep]
#
# Inside a new network namespace (its own loopback, so nothing else on the
# machine is touched) it starts the PLC simulator on 127.0.0.1:48898 and
# orvante-host reading a counter every 200 ms through the driver with the
# driver's defaults (TimeOut 10000, WatchTime 30000, Delay 20). After 5 s of
# good values it drops every packet to and from the router's TCP port with
# nftables for N seconds (default 30), as a pulled cable or a dead switch does:
# no answer, no reset. Then it removes the rule and prints how long after the
# cable's return the first good value came.
#
# --reconnect-delay MS and --connect-timeout MS set those keys of the port.
# --failover gives the port two router addresses, 127.0.0.1:48898 and a second
# simulator on 127.0.0.1:48899, and drops only the first: it prints how long
# after the pull values flowed again through the second address.
#
# Needs the native build (cmake --preset linux && cmake --build --preset linux)
# or --build DIR; installs iproute2 and nftables with apt-get when they are
# missing. --keep leaves the work folder (host output, trace file) in place.
set -euo pipefail

seconds=30
reconnectDelay=""
connectTimeout=""
failover=0
keep=0
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/linux"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --reconnect-delay) reconnectDelay="$2"; shift 2 ;;
    --connect-timeout) connectTimeout="$2"; shift 2 ;;
    --failover) failover=1; shift ;;
    --build) build="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

[ "$(id -u)" = 0 ] || { echo "run as root: it makes a network namespace and nftables rules" >&2; exit 2; }
for tool in ip:iproute2 nft:nftables python3:python3; do
  if ! command -v "${tool%%:*}" > /dev/null; then
    echo "installing ${tool#*:} (for ${tool%%:*})"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${tool#*:}" > /dev/null ||
      { echo "could not install ${tool#*:}: install it and run again" >&2; exit 2; }
  fi
done
for f in orvante-host orvante-plcsim libORVANTE.so; do
  [ -e "$build/$f" ] || { echo "$build/$f is missing: cmake --preset linux && cmake --build --preset linux" >&2; exit 2; }
done

ns="orvante-cable-$$"
work="$(mktemp -d /tmp/orvante-cable.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  # Anything still running in the namespace was started by this run.
  for p in $(ip netns pids "$ns" 2> /dev/null); do kill "$p" 2> /dev/null || true; done
  ip netns delete "$ns" 2> /dev/null || true
  if [ "$keep" = 1 ]; then echo "work folder: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns add "$ns"
inns() { ip netns exec "$ns" "$@"; }
inns ip link set lo up

router="127.0.0.1:48898"
[ "$failover" = 1 ] && router="127.0.0.1:48898,127.0.0.1:48899"
{
  printf '[NVEDIT]\nDATA=%s/data\n[ORVANTE]\nLocalAmsAddress=192.168.1.10.1.1\n' "$work"
  printf 'TraceLevel=33\nTraceToLogFile=1\nAMS5.20.41.118.1.1=%s\n[ORVANTE.PLC1]\n' "$router"
  [ -n "$reconnectDelay" ] && printf 'ReconnectDelay=%s\n' "$reconnectDelay"
  [ -n "$connectTimeout" ] && printf 'ConnectTimeout=%s\n' "$connectTimeout"
} > "$work/Nerovis.INI"
cat > "$work/tags.txt" << 'EOF'
board ORVANTE1
port  PLC1 board=ORVANTE1 options="AMS5.20.41.118.1.1"
unit  Runtime1 port=PLC1 address=851
tag   Counter unit=Runtime1 type=8 address=0 width=16 read period=200ms
EOF

# Started without a shell function in between, so that $! is the simulator
# itself (ip netns exec runs it in its own process) and the cleanup ends it.
ip netns exec "$ns" "$build/orvante-plcsim" --port 48898 --example-data --quiet < /dev/null \
  > "$work/sim1.log" 2>&1 &
pids+=($!)
if [ "$failover" = 1 ]; then
  ip netns exec "$ns" "$build/orvante-plcsim" --port 48899 --example-data --quiet < /dev/null \
    > "$work/sim2.log" 2>&1 &
  pids+=($!)
fi
sleep 1

now() { date +%s.%N; }
duration=$((5 + seconds + 200))
hostStart="$(now)"
ip netns exec "$ns" sh -c 'cd "$1" && shift && exec "$@"' sh "$work" "$build/orvante-host" \
  --ini Nerovis.INI --tags tags.txt --driver "$build/libORVANTE.so" --json --duration "$duration" \
  > "$work/host.jsonl" 2> "$work/host.err" &
pids+=($!)
hostPid=$!

# The time on the host program's clock (its "t"), from the wall clock.
hostTime() { python3 -c "print(f'{$1 - $hostStart:.3f}')"; }
# The first good read at or after host time $1; with $2 = 1 only one that
# follows a failed read (empty: none yet).
flowingAgain() {
  python3 - "$work/host.jsonl" "$1" "$2" << 'EOF'
import json, sys
failed = sys.argv[3] != "1"
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("event") != "read" or e["t"] < float(sys.argv[2]):
        continue
    if e["error"] != 0:
        failed = True
    elif failed:
        print(f'{e["t"]:.3f}')
        break
EOF
}

sleep 5
good=$(python3 -c "import json,sys; print(sum(1 for l in open(sys.argv[1]) if '\"event\":\"read\"' in l and '\"error\":0' in l))" "$work/host.jsonl")
[ "$good" -gt 0 ] || { echo "no good values before the pull; see $work/host.err" >&2; keep=1; exit 1; }

inns nft add table inet orvante_cable
inns nft add chain inet orvante_cable out '{ type filter hook output priority 0; policy accept; }'
inns nft add rule inet orvante_cable out tcp dport 48898 drop
inns nft add rule inet orvante_cable out tcp sport 48898 drop
pulled="$(hostTime "$(now)")"
echo "cable pulled at t=$pulled s (router $router, packets of port 48898 dropped for $seconds s)"
sleep "$seconds"
inns nft delete table inet orvante_cable
back="$(hostTime "$(now)")"
echo "cable back at t=$back s"

first=""
for _ in $(seq 1 1800); do
  if [ "$failover" = 1 ]; then first="$(flowingAgain "$pulled" 1)"; else first="$(flowingAgain "$back" 0)"; fi
  [ -n "$first" ] && break
  kill -0 "$hostPid" 2> /dev/null || break
  sleep 0.1
done
[ -n "$first" ] || { echo "no good value within the run; see $work" >&2; keep=1; exit 1; }
settings="defaults${reconnectDelay:+, ReconnectDelay $reconnectDelay}${connectTimeout:+, ConnectTimeout $connectTimeout}"
if [ "$failover" = 1 ]; then
  python3 -c "print(f'values flowed again {$first - $pulled:.1f} s after the pull of the first address ($settings; a {$seconds} s pull)')"
else
  python3 -c "print(f'first good value {$first - $back:.1f} s after the cable returned ($settings; a {$seconds} s pull)')"
fi

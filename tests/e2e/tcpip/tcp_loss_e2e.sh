#!/usr/bin/env bash
# TCP between Linux and the node over a wire that really loses, duplicates and reorders frames
# (the impaired relay, seeds fixed and printed): SIZE bytes (default 64 MiB) each way at 1 %
# and 5 % loss (with 1 % duplication and 1 % reordering), digests compared at both ends, and
# the same bytes Linux to Linux through a second relay at the same rates and seeds, as the
# reference printed beside the node's figures (the goal of 0.5 is the benchmark's to judge:
# bench/tcpip/run-bench).  A capture of the node's side must show the node's SACK blocks and
# its fast retransmissions (a hole sent again on the peer's SACK news, not after the time-out).
# The loss the nftables runs of tcp_e2e.sh make is retried inside Linux and never reaches the
# stack as a gap; this one does.
#
#   Linux (tapa 192.0.2.11) -- relay -- tapb ==br0== tapn -- the node 192.0.2.10
#   Linux (tapj 198.51.100.1, its namespace) -- relay -- (tapk 198.51.100.2, its namespace)
#
# The node's side is in one namespace of the test's own (the bridge carries no address, so
# Linux reaches the node only through the relay), its relay started afresh for each rate; the
# reference's taps are attached by its relay and then moved to their namespaces, so that relay
# stays and takes each rate on its standard input.  Every transfer ends when its bytes are
# through (the time limits only catch a hang); the namespaces are the test's own.  Exit 77
# (skipped) when the host cannot run it.
#
# The far end is one of two targets on tapn:
#   node      the TAP node (its discard and source services on command, SHA-256 in their lines);
#   firmware  the board (the firmware test image: 192.0.2.10/24 stored, --eth tap:tapn), whose
#             stream services are always there (discard with a CRC-32, a 64 MiB source of a
#             fixed pattern); the stopped reader's run needs the node's sized source.
# usage: tcp_loss_e2e.sh RELAY node NODE
#        tcp_loss_e2e.sh RELAY firmware PROBE_SIM BOOTINFO IMAGE
set -u
relay_bin=$1 target=$2
case $target in
  node) node_bin=$3 ;;
  firmware) probe_sim=$3 bootinfo=$4 image=$5 ;;
  *) echo "unknown target $target"; exit 2 ;;
esac
here=$(dirname "$0")
NODE=192.0.2.10 PEER=192.0.2.11 NODE_MAC=02:00:00:00:00:0a
size=${SIZE:-67108864}
limit=${LIMIT:-240}
tag=$$
nsw=tcpipl-w-$tag nsj=tcpipl-j-$tag nsk=tcpipl-k-$tag
failures=0 pids=() tshark_pid=
work=$(mktemp -d)
skip() { echo "SKIPPED: $*"; exit 77; }
. "$here/../netns_end.sh"
cleanup() {
  [ -n "$tshark_pid" ] && kill -INT "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  exec 7>&- 8>&- 2>/dev/null
  for n in "$nsw" "$nsj" "$nsk"; do netns_end "$n"; done
  rm -rf "$work"
}
trap cleanup EXIT
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in socat tshark timeout sha256sum; do command -v "$t" >/dev/null || skip "$t is missing"; done
ip netns add $nsw || skip "cannot create a network namespace"
ip netns exec $nsw ip link set lo up
ip netns exec $nsw ip link add br0 type bridge || skip "no bridge"
ip netns exec $nsw ip link set br0 up
ip netns exec $nsw ip tuntap add dev tapn mode tap
ip netns exec $nsw ip tuntap add dev tapb mode tap
ip netns exec $nsw ip tuntap add dev tapa mode tap
for t in tapn tapb; do ip netns exec $nsw ip link set $t master br0; ip netns exec $nsw ip link set $t up; done

# start_relay <loss> <seed> [options]: the impaired wire between tapa and tapb.
start_relay() {
  local loss=$1 seed=$2
  shift 2
  echo "relay: loss $loss % duplicate 1 % reorder 1 % delay 1 ms seed $seed $*"
  ip netns exec $nsw "$relay_bin" --a tapa --b tapb --loss "$loss" --duplicate 1 --reorder 1 \
    --delay-ms 1 --seed "$seed" "$@" >"$work/relay.out" 2>>"$work/relay.err" &
  relay_pid=$!
  pids+=($relay_pid)
  timeout 10 sh -c "until grep -q ready '$work/relay.out'; do sleep 0.05; done" || { cat "$work/relay.err"; exit 1; }
}
stop_relay() { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; tail -n 2 "$work/relay.err"; }

start_relay 0 1
ip netns exec $nsw ip addr add $PEER/24 dev tapa
ip netns exec $nsw ip link set tapa up
out=$work/node.out
if [ "$target" = node ]; then
  mkfifo "$work/in"
  ip netns exec $nsw "$node_bin" --tap tapn --mac $NODE_MAC --address $NODE --netmask 255.255.255.0 \
    <"$work/in" >"$out" 2>"$work/node.err" &
  pids+=($!)
  exec 7>"$work/in"
  timeout 10 sh -c "until grep -q ready '$out'; do sleep 0.05; done" || { cat "$work/node.err"; exit 1; }
else
  mkdir -p "$work/board"
  "$bootinfo" --board-dir "$work/board" >/dev/null || { echo "FAIL: board provisioning"; exit 1; }
  out=$work/console
  ip netns exec $nsw "$probe_sim" --image "$image" --board-dir "$work/board" --console "file:$out" \
    --eth tap:tapn --timeout 3000 >"$work/node.err" 2>&1 &
  pids+=($!)
  # Bounded by what the board does: its stream services' listeners.
  timeout 300 sh -c "until grep -aqs 'tcp service 19 open' '$out'; do sleep 0.2; done" ||
    { cat "$out" "$work/node.err"; echo "FAIL: the board did not start its services"; exit 1; }
fi
node() {
  local before
  before=$(wc -l <"$work/node.out")
  echo "$1" >&7
  timeout "${3:-10}" sh -c "until tail -n +$((before + 1)) '$work/node.out' | grep -q '$2'; do sleep 0.05; done"
}
node_line() { grep -a "$1" "$out" | tail -n 1 | tr -d '\r'; }
field() { awk -v k="$1" -v n="$2" '{c = 0; for (i = 1; i < NF; i++) if ($i == k && ++c == n) { print $(i + 1); exit }}'; }
ip netns exec $nsw timeout 30 ping -c 3 -i 0.2 -q $NODE >/dev/null || echo "note: no ping answer before the runs"
stop_relay

# The reference wire: a second relay between tapj and tapk, made here, attached, then moved.
ip netns add $nsj && ip netns add $nsk || skip "cannot create the reference's namespaces"
for n in $nsj $nsk; do ip netns exec $n ip link set lo up; done
ip netns exec $nsw ip tuntap add dev tapj mode tap
ip netns exec $nsw ip tuntap add dev tapk mode tap
mkfifo "$work/ref.in"
ip netns exec $nsw "$relay_bin" --a tapj --b tapk --control 1 <"$work/ref.in" >"$work/ref.out" \
  2>"$work/ref.err" &
pids+=($!)
exec 8>"$work/ref.in"
timeout 10 sh -c "until grep -q ready '$work/ref.out'; do sleep 0.05; done" || { cat "$work/ref.err"; exit 1; }
ip netns exec $nsw ip link set tapj netns $nsj
ip netns exec $nsw ip link set tapk netns $nsk
ip netns exec $nsj ip addr add 198.51.100.1/24 dev tapj
ip netns exec $nsk ip addr add 198.51.100.2/24 dev tapk
ip netns exec $nsj ip link set tapj up
ip netns exec $nsk ip link set tapk up
ip netns exec $nsj timeout 10 ping -c 3 -i 0.2 -q 198.51.100.2 >/dev/null || echo "note: no reference ping answer"
# ref_rates <loss> <seed>: the reference relay takes the rates once it has answered them.
ref_rates() {
  local n
  n=$(grep -c '^set' "$work/ref.out")
  echo "set $1 1 1 1 $2" >&8
  timeout 10 sh -c "until [ \$(grep -c '^set' '$work/ref.out') -gt $n ]; do sleep 0.05; done"
}
# ref_transfer <congestion control>: REF_SIZE bytes (default a quarter of SIZE: the rate is
# what counts) Linux to Linux through the reference wire, the sender on that algorithm; prints
# MB/s, or n/a when the namespace may not choose it.  The host's default may be one that does
# not back off for loss at all (bbr); reno backs off as the node does, the fair reference for
# what the node sends.
ref_size=${REF_SIZE:-$((size / 4))}
head -c "$ref_size" /dev/zero >"$work/ref.data"
ref_transfer() {
  local s e lp
  ip netns exec $nsj sysctl -qw net.ipv4.tcp_congestion_control="$1" 2>/dev/null || { echo n/a; return; }
  ip netns exec $nsk timeout "$limit" socat -u TCP-LISTEN:5001,reuseaddr CREATE:"$work/ref.got" &
  lp=$!
  timeout 10 sh -c "until ip netns exec $nsk ss -Hltn 'sport = :5001' | grep -q LISTEN; do sleep 0.05; done"
  s=$(date +%s.%N)
  ip netns exec $nsj timeout "$limit" socat -u FILE:"$work/ref.data" TCP:198.51.100.2:5001 2>>"$work/socat.err"
  wait $lp
  e=$(date +%s.%N)
  local got
  got=$(stat -c %s "$work/ref.got" 2>/dev/null)
  rm -f "$work/ref.got"
  [ "$got" = "$ref_size" ] || { echo n/a; return; }
  awk -v b="$ref_size" -v s="$s" -v e="$e" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }'
}
default_cc=$(ip netns exec $nsj cat /proc/sys/net/ipv4/tcp_congestion_control)
# ratio <MB/s> <reference MB/s>
ratio() { awk -v m="$1" -v r="$2" 'BEGIN { if (r + 0 > 0) printf "%.2f", m / r; else print "n/a" }'; }

head -c "$size" /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
if [ "$target" = node ]; then
  node "tcp-discard 9" "tcp-discard 9 open"
  node "tcp-source 19 $size" "tcp-source 19 open"
  source_size=$size
else
  data_crc=$(/usr/bin/python3 -c "import sys, zlib; print('%08x' % (zlib.crc32(open(sys.argv[1], 'rb').read()) & 0xffffffff))" "$work/data")
  source_size=67108864  # what the board's source service sends (stream_service.cpp)
  source_sha=$(/usr/bin/python3 "$here/../tcpip_firmware/source_pattern.py" $source_size | sha256sum | cut -d' ' -f1)
fi
# discard_agrees <done line>: the discard service took the whole file, as its digest says.
discard_agrees() {
  if [ "$target" = node ]; then
    test "$(field received 1 <<<"$1") $(field sha256 1 <<<"$1")" = "$size $data_sha"
  else
    test "$1" = "tcp-discard 9 done received $size crc32 $data_crc"
  fi
}
# source_agrees <done line>: what Linux got is what the source service sent.
source_agrees() {
  local got
  got=$(sha256sum <"$work/got" | cut -d' ' -f1)
  if [ "$target" = node ]; then
    test "$(stat -c %s "$work/got") $got" = "$source_size $(field sha256 2 <<<"$1")"
  else
    test "$(stat -c %s "$work/got") $got $1" = "$source_size $source_sha tcp-source 19 done sent $source_size"
  fi
}

ip netns exec $nsw timeout 600 tshark -n -i tapn -s 96 -f tcp -a packets:400000 -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

# A stopped reader: Linux takes the node's stream into a small receive buffer behind a pipe
# that nobody drains, so its window closes; once the reader drains it again, the relay drops
# the window updates that reopen the window.  The node must find the window open with its own
# probes, and the stream completes.
stopped=4194304
if [ "$target" = node ]; then
node "tcp-source 23 $stopped" "tcp-source 23 open"
start_relay 0 36 --drop-reopen 3
n=$(grep -c "tcp-source 23 done" "$work/node.out")
{
  ip netns exec $nsw timeout "$limit" socat -u TCP:$NODE:23,rcvbuf=65536 - 2>>"$work/socat.err" |
    { timeout "$limit" sh -c "until [ -e '$work/drain' ]; do sleep 0.05; done"; cat >"$work/stopped.got"; }
} &
reader=$!
timeout 60 sh -c "until grep -q 'zero window' '$work/relay.out'; do sleep 0.05; done"
check "the stopped reader's window closed" grep -q "zero window" "$work/relay.out"
touch "$work/drain"
wait $reader
timeout 30 sh -c "until [ \$(grep -c 'tcp-source 23 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
line=$(node_line "tcp-source 23 done")
check "the relay dropped the window updates that reopened the window" grep -q "dropped window update" "$work/relay.out"
check "the node's probes found the window open and the stream completed ($stopped bytes, digests agree)" \
  test "$(stat -c %s "$work/stopped.got" 2>/dev/null) $(sha256sum <"$work/stopped.got" | cut -d' ' -f1)" = \
    "$stopped $(field sha256 2 <<<"$line")"
rm -f "$work/stopped.got"
stop_relay
fi

seed=36
for loss in 1 5; do
  seed=$((seed + 1))
  start_relay "$loss" "$seed"
  label="$loss % loss (seed $seed)"
  ref_rates "$loss" "$seed"
  ref=$(ref_transfer "$default_cc")
  ref_reno=$(ref_transfer reno)
  echo "$label: Linux to Linux through the same wire $ref MB/s ($default_cc), $ref_reno MB/s (reno)"
  n=$(grep -ac "tcp-discard 9 done" "$out")
  s=$(date +%s.%N)
  ip netns exec $nsw timeout "$limit" socat -u FILE:"$work/data" TCP:$NODE:9 2>"$work/socat.err"
  timeout "$limit" sh -c "until [ \$(grep -ac 'tcp-discard 9 done' '$out') -gt $n ]; do sleep 0.1; done"
  e=$(date +%s.%N)
  line=$(node_line "tcp-discard 9 done")
  check "$label: Linux sends $size bytes to the $target, digests agree" discard_agrees "$line"
  m=$(awk -v b="$size" -v s="$s" -v e="$e" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
  echo "$label: Linux ($default_cc) to the $target $m MB/s, $(ratio "$m" "$ref") of Linux to Linux"

  n=$(grep -ac "tcp-source 19 done" "$out")
  s=$(date +%s.%N)
  ip netns exec $nsw timeout "$limit" socat -u TCP:$NODE:19 CREATE:"$work/got" 2>>"$work/socat.err"
  timeout 30 sh -c "until [ \$(grep -ac 'tcp-source 19 done' '$out') -gt $n ]; do sleep 0.1; done"
  e=$(date +%s.%N)
  line=$(node_line "tcp-source 19 done")
  check "$label: the $target sends $source_size bytes to Linux, digests agree" source_agrees "$line"
  m=$(awk -v b="$source_size" -v s="$s" -v e="$e" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
  echo "$label: the $target to Linux $m MB/s, $(ratio "$m" "$ref_reno") of Linux (reno) to Linux," \
    "$(ratio "$m" "$ref") of Linux ($default_cc) to Linux"

  rm -f "$work/got"
  stop_relay
done

kill -INT "$tshark_pid" 2>/dev/null; wait "$tshark_pid" 2>/dev/null; tshark_pid=
sacks=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.options.sack_le" 2>/dev/null | wc -l)
check "the $target reports the holes it sees with SACK blocks ($sacks segments)" test "$sacks" -gt 0
fast=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.analysis.fast_retransmission" 2>/dev/null | wc -l)
slow=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.analysis.retransmission && !tcp.analysis.fast_retransmission" 2>/dev/null | wc -l)
echo "the $target's retransmissions in the capture: $fast fast, $slow others"
if [ "$target" = node ]; then
  probes=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.srcport == 23 && tcp.analysis.zero_window_probe" 2>/dev/null | wc -l)
  check "the node probed the stopped reader's closed window ($probes probes)" test "$probes" -gt 0
fi
check "the $target resends holes on the peer's news, within a few round trips ($fast fast retransmissions)" test "$fast" -gt 0

[ "$target" = node ] && echo exit >&7
[ $failures = 0 ] || { echo "--- $target"; grep -av "^[a-z_]* [0-9]*$" "$out" | tail -20; tail -20 "$work/node.err"; cat "$work/relay.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

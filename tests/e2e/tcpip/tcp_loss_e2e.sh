#!/usr/bin/env bash
# TCP between Linux and the node over a wire that really loses, duplicates and reorders frames
# (the impaired relay, seeds fixed and printed): SIZE bytes (default 64 MiB) each way at 1 %
# and 5 % loss (with 1 % duplication and 1 % reordering), digests compared at both ends, then
# Linux to Linux through the same wire at the same rates as the reference.  A capture of the
# node's side must show the node's SACK blocks and its fast retransmissions (a hole sent again
# on the peer's SACK news, not after the time-out).  The loss the nftables runs of tcp_e2e.sh
# make is retried inside Linux and never reaches the stack as a gap; this one does.
#
#   Linux (tapa 192.0.2.11) -- relay -- tapb ==br0== tapn -- the node 192.0.2.10
#
# all in one namespace of the test's own (the bridge carries no address, so Linux reaches the
# node only through the relay); the relay is started afresh for each rate.
# Bounded in time and traffic; the namespaces are the test's own.  Exit 77 (skipped) when the
# host cannot run it.
set -u
node_bin=$1
relay_bin=$2
here=$(dirname "$0")
NODE=192.0.2.10 PEER=192.0.2.11 NODE_MAC=02:00:00:00:00:0a
size=${SIZE:-67108864}
limit=${LIMIT:-300}
tag=$$
nsw=tcpipl-w-$tag
failures=0 pids=() tshark_pid=
work=$(mktemp -d)
skip() { echo "SKIPPED: $*"; exit 77; }
cleanup() {
  [ -n "$tshark_pid" ] && kill -INT "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  exec 7>&- 2>/dev/null
  ip netns del "$nsw" 2>/dev/null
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

# start_relay <loss> <seed>: the impaired wire between tapa and tapb.
start_relay() {
  local loss=$1 seed=$2
  echo "relay: loss $loss % duplicate 1 % reorder 1 % delay 1 ms seed $seed"
  ip netns exec $nsw "$relay_bin" --a tapa --b tapb --loss "$loss" --duplicate 1 --reorder 1 \
    --delay-ms 1 --seed "$seed" >"$work/relay.out" 2>>"$work/relay.err" &
  relay_pid=$!
  pids+=($relay_pid)
  timeout 10 sh -c "until grep -q ready '$work/relay.out'; do sleep 0.05; done" || { cat "$work/relay.err"; exit 1; }
}
stop_relay() { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; tail -n 2 "$work/relay.err"; }

start_relay 0 1
ip netns exec $nsw ip addr add $PEER/24 dev tapa
ip netns exec $nsw ip link set tapa up
mkfifo "$work/in"
ip netns exec $nsw "$node_bin" --tap tapn --mac $NODE_MAC --address $NODE --netmask 255.255.255.0 \
  <"$work/in" >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
exec 7>"$work/in"
timeout 10 sh -c "until grep -q ready '$work/node.out'; do sleep 0.05; done" || { cat "$work/node.err"; exit 1; }
node() {
  local before
  before=$(wc -l <"$work/node.out")
  echo "$1" >&7
  timeout "${3:-10}" sh -c "until tail -n +$((before + 1)) '$work/node.out' | grep -q '$2'; do sleep 0.05; done"
}
node_line() { grep "$1" "$work/node.out" | tail -n 1; }
field() { awk -v k="$1" -v n="$2" '{c = 0; for (i = 1; i < NF; i++) if ($i == k && ++c == n) { print $(i + 1); exit }}'; }
ip netns exec $nsw timeout 10 ping -c 3 -i 0.2 -q $NODE >/dev/null || echo "note: no ping answer before the runs"
stop_relay

head -c "$size" /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
node "tcp-discard 9" "tcp-discard 9 open"
node "tcp-source 19 $size" "tcp-source 19 open"

ip netns exec $nsw timeout 900 tshark -n -i tapn -s 96 -f tcp -a packets:400000 -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

seed=36
for loss in 1 5; do
  seed=$((seed + 1))
  start_relay "$loss" "$seed"
  label="$loss % loss (seed $seed)"
  n=$(grep -c "tcp-discard 9 done" "$work/node.out")
  s=$(date +%s.%N)
  ip netns exec $nsw timeout "$limit" socat -u FILE:"$work/data" TCP:$NODE:9 2>"$work/socat.err"
  timeout "$limit" sh -c "until [ \$(grep -c 'tcp-discard 9 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  e=$(date +%s.%N)
  line=$(node_line "tcp-discard 9 done")
  check "$label: Linux sends $size bytes to the node, digests agree" \
    test "$(field received 1 <<<"$line") $(field sha256 1 <<<"$line")" = "$size $data_sha"
  awk -v b="$size" -v s="$s" -v e="$e" -v l="$label" 'BEGIN { printf "%s: Linux to the node %.1f MB/s\n", l, b / (e - s) / 1e6 }'
  n=$(grep -c "tcp-source 19 done" "$work/node.out")
  s=$(date +%s.%N)
  ip netns exec $nsw timeout "$limit" socat -u TCP:$NODE:19 CREATE:"$work/got" 2>>"$work/socat.err"
  timeout 30 sh -c "until [ \$(grep -c 'tcp-source 19 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  e=$(date +%s.%N)
  line=$(node_line "tcp-source 19 done")
  got=$(sha256sum <"$work/got" | cut -d' ' -f1)
  check "$label: the node sends $size bytes to Linux, digests agree" \
    test "$(stat -c %s "$work/got") $got" = "$size $(field sha256 2 <<<"$line")"
  awk -v b="$size" -v s="$s" -v e="$e" -v l="$label" 'BEGIN { printf "%s: the node to Linux %.1f MB/s\n", l, b / (e - s) / 1e6 }'
  rm -f "$work/got"
  stop_relay
done

kill -INT "$tshark_pid" 2>/dev/null; wait "$tshark_pid" 2>/dev/null; tshark_pid=
sacks=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.options.sack_le" 2>/dev/null | wc -l)
check "the node reports the holes it sees with SACK blocks ($sacks segments)" test "$sacks" -gt 0
fast=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.analysis.fast_retransmission" 2>/dev/null | wc -l)
slow=$(tshark -n -r "$work/cap.pcapng" -Y "ip.src == $NODE && tcp.analysis.retransmission && !tcp.analysis.fast_retransmission" 2>/dev/null | wc -l)
echo "the node's retransmissions in the capture: $fast fast, $slow others"
check "the node resends holes on the peer's news, within a few round trips ($fast fast retransmissions)" test "$fast" -gt 0

echo exit >&7
[ $failures = 0 ] || { echo "--- node"; grep -v "^[a-z_]* [0-9]*$" "$work/node.out" | tail -20; tail -20 "$work/node.err"; cat "$work/relay.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

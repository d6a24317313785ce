#!/usr/bin/env bash
# TCP to the node itself: its source and connect services over 127.0.0.1 and over its own
# address move SIZE bytes (default 1 MiB) each way and close, with the digests of both ends
# compared; then a "land" SYN from scapy (the node's own address and port to its listener)
# while Linux sends a file to the node: the node drops it and counts it, answers nothing, and
# Linux's transfer completes with equal digests.  Bounded in time and traffic; the namespace is
# the test's own.  Exit 77 (skipped) when the host cannot run it.
set -u
node_bin=$1
ns=tcpip-tcploop-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
for t in socat timeout sha256sum /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
size=${SIZE:-1048576}
tap_ns_start

node_line() { grep "$1" "$work/node.out" | tail -n 1; }
field() {  # field <key> <n>: the word after the n-th occurrence of key
  awk -v k="$1" -v n="$2" '{c = 0; for (i = 1; i < NF; i++) if ($i == k && ++c == n) { print $(i + 1); exit }}'
}

port=5001
for to in 127.0.0.1 $NODE; do
  node "tcp-source $port $size" "tcp-source $port open"
  node "tcp-connect $to $port $size" "tcp-connect started"
  timeout 60 sh -c "until grep -q 'tcp-connect $to $port done' '$work/node.out' &&
                          grep -q 'tcp-source $port done' '$work/node.out'; do sleep 0.1; done"
  c=$(node_line "tcp-connect $to $port done")
  s=$(node_line "tcp-source $port done")
  check "to $to: the connection receives $size bytes" test "$(field received 1 <<<"$c")" = "$size"
  check "to $to: the listener's stream receives $size bytes" test "$(field received 1 <<<"$s")" = "$size"
  check "to $to: what one end sent is what the other received" \
    test "$(field sha256 1 <<<"$c") $(field sha256 2 <<<"$c")" = "$(field sha256 2 <<<"$s") $(field sha256 1 <<<"$s")"
  port=$((port + 1))
done

counter() {  # counter <name>: the node's counter of that name, read now
  local from
  from=$(($(wc -l <"$work/node.out") + 1))
  node "counters" "^end" >/dev/null
  tail -n +$from "$work/node.out" | awk -v k="$1" '$1 == k {v = $2} END {print v + 0}'
}
if /usr/bin/python3 -c "import scapy" 2>/dev/null; then
  head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/data"
  data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
  node "tcp-discard 9" "tcp-discard 9 open"
  before=$(counter own_source)
  # Linux's transfer is in flight when the SYNs come: it sends half, waits for them, sends the rest.
  mkfifo "$work/pipe"
  ip netns exec "$ns" timeout 60 socat -u OPEN:"$work/pipe" TCP:$NODE:9 2>"$work/socat.err" &
  sender=$!
  (head -c $((4 * 1024 * 1024)) "$work/data"
   timeout 30 sh -c "until [ -e '$work/injected' ]; do sleep 0.05; done"
   tail -c +$((4 * 1024 * 1024 + 1)) "$work/data") >"$work/pipe" &
  feeder=$!
  bg_pids="$sender $feeder"
  in_ns timeout 20 /usr/bin/python3 -c "
from scapy.all import Ether, IP, TCP, sendp
from scapy.config import conf
conf.verb = 0
for _ in range(3):
    sendp(Ether(dst='$NODE_MAC') / IP(src='$NODE', dst='$NODE') / TCP(sport=9, dport=9, flags='S', seq=1000), iface='tap0')
" 2>"$work/scapy.err"
  check "scapy sent the land SYNs" test ! -s "$work/scapy.err"
  touch "$work/injected"
  wait "$feeder"
  wait "$sender"
  bg_pids=
  node_wait "tcp-discard 9 done" 30
  line=$(node_line "tcp-discard 9 done")
  check "Linux's transfer in flight completes, digests agree" \
    test "$(field received 1 <<<"$line") $(field sha256 1 <<<"$line")" = "$((8 * 1024 * 1024)) $data_sha"
  after=$(counter own_source)
  check "the node counts the land SYNs as datagrams with its own source" test "$((after - before))" -ge 3
  node "tcp-source 5009 1000" "tcp-source 5009 open"
  in_ns timeout 20 socat -u TCP:$NODE:5009 CREATE:"$work/after" 2>>"$work/socat.err"
  check "the node still serves a new connection" test "$(stat -c %s "$work/after" 2>/dev/null)" = 1000
else
  echo "note: python3-scapy is missing, the land SYN is left out"
fi

echo exit >&7
[ $failures = 0 ] || { echo "--- node"; grep -v "^[a-z_]* [0-9]*$" "$work/node.out" | tail -30; tail -20 "$work/node.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

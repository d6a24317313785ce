#!/usr/bin/env bash
# The TAP node against Linux in a namespace of its own: Linux 192.0.2.11/24 on tap0, the node
# 192.0.2.10.  TEST-NET addresses only, no route out; every tool is bounded in count and time;
# the namespace goes when the test ends.  Exit 77 (skipped) when the host cannot run it.
set -u
node_bin=$1
inject=$2
ns=tcpip-e2e-$$
. "$(dirname "$0")/tap_ns.sh"
for t in ping arping tshark timeout /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
tap_ns_start

# Started directly (not through the in_ns function) so that the interrupt reaches tshark.
ip netns exec "$ns" timeout 90 tshark -n -i tap0 -a duration:80 -a packets:2000 -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

out=$(in_ns timeout 10 arping -c 3 -w 5 -I tap0 $NODE 2>&1)
check "arping gets 3 replies" grep -qE "Received 3 response|3 packets received" <<<"$out"

out=$(in_ns timeout 15 ping -c 3 -w 10 -s 4000 $NODE 2>&1)
check "a 4000-byte ping is answered" grep -q "3 received" <<<"$out"

out=$(in_ns timeout 10 ping -c 2 -w 3 -b 192.0.2.255 2>&1)
check "a broadcast ping gets no answer from the node" bash -c "! grep -q 'from $NODE' <<<\"\$0\"" "$out"

out=$(in_ns timeout 10 ping -c 1 -w 5 -R $NODE 2>&1)
check "ping -R records the node's address" grep -qE "RR:.*$NODE|^[[:space:]]+$NODE" <<<"$out"

out=$(in_ns timeout 10 ping -c 2 -w 5 -s 4 $NODE 2>&1)
check "a 4-byte ping is answered" grep -q "2 received" <<<"$out"

in_ns timeout 30 /usr/bin/python3 "$inject" tap0 $NODE $PEER $NODE_MAC "$PEER_MAC" || echo "note: injecting fault frames failed"
out=$(in_ns timeout 10 ping -c 2 -w 5 $NODE 2>&1)
check "ping still works after the fault frames" grep -q "2 received" <<<"$out"

# A frame longer than the link carries is dropped by the node's driver and counted.
in_ns ip link set tap0 mtu 4000
out=$(in_ns timeout 10 ping -c 1 -w 3 -M do -s 2500 $NODE 2>&1)
check "an oversized frame gets no answer" grep -q " 0 received" <<<"$out"
in_ns ip link set tap0 mtu 1500

echo counters >&7
timeout 10 sh -c "until grep -q '^end' '$work/node.out'; do sleep 0.05; done"
cat "$work/node.out"
check "malformed ARP only moved a counter" awk '$1 == "arp_dropped" && $2 >= 4 {f=1} END {exit !f}' "$work/node.out"
check "the oversized frame was counted" awk '$1 == "oversized" && $2 >= 1 {f=1} END {exit !f}' "$work/node.out"
check "the unsolicited mask reply was ignored" awk '$1 == "mask_replies_ignored" && $2 >= 1 {f=1} END {exit !f}' "$work/node.out"

kill -INT $tshark_pid 2>/dev/null
wait $tshark_pid 2>/dev/null
cap=$work/cap.pcapng
from_node="eth.src == $NODE_MAC"
# A filter tshark cannot read counts as a failure, never as zero matches.
count() {
  local out
  if ! out=$(tshark -n -r "$cap" -o ip.check_checksum:TRUE -Y "$1" 2>"$work/filter.err"); then
    echo "tshark rejected: $1: $(cat "$work/filter.err")" >&2
    echo 99999
    return
  fi
  [ -z "$out" ] && echo 0 || wc -l <<<"$out"
}
check "the node sent fragmented replies" test "$(count "$from_node && ip.flags.mf == 1")" -ge 3
check "Linux sent fragmented requests" test "$(count "eth.dst == $NODE_MAC && ip.flags.mf == 1")" -ge 3
check "ARP replies are 60-byte frames" test "$(count "$from_node && arp.opcode == 2 && frame.len != 60")" -eq 0 -a \
  "$(count "$from_node && arp.opcode == 2")" -ge 3
check "4-byte echo replies are 60-byte frames" test "$(count "$from_node && icmp.type == 0 && ip.len == 32 && frame.len == 60")" -ge 2
bad=$(count "$from_node && (_ws.malformed || _ws.expert.severity >= \"Error\" || ip.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\")")
check "no malformed frame, bad checksum or error from the node ($bad)" test "$bad" -eq 0

echo exit >&7
wait "$node_pid"
node_rc=$?
node_pid=
check "the node exited cleanly" test "$node_rc" -eq 0
[ $failures -eq 0 ] || { echo "--- node stderr"; cat "$work/node.err"; }
exit $((failures > 0))

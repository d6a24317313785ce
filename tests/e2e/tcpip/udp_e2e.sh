#!/usr/bin/env bash
# UDP (and TCP to a closed port) between the services of the target (the TAP node or the
# firmware's command service: tap_ns.sh) and Linux's own tools in a namespace of its own: Linux
# 192.0.2.11/24 on tap0, the target 192.0.2.10.  TEST-NET addresses only, no route out; every
# tool is bounded in count and time; the namespace goes when the test ends.  Exit 77 (skipped)
# when the host cannot run it.  The stack's own counters are read on the node only; on the
# firmware the capture shows what they count.
# usage: udp_e2e.sh node NODE INJECT | udp_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE INJECT
set -u
ns=tcpip-udp-$$
. "$(dirname "$0")/tap_ns.sh"
tap_ns_target "$@"
shift $target_args
inject=$1
for t in socat tshark timeout /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
tap_ns_start

# Started directly (not through the in_ns function) so that the interrupt reaches tshark.
ip netns exec "$ns" timeout 60 tshark -n -i tap0 -a duration:50 -a packets:500 -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

node "udp-echo 7" "udp-echo 7 open"
node "udp-listen 5353 reuse" "udp-listen 5353 open"
node "udp-listen 5353 reuse" "udp-listen 5353 open"

out=$(echo "hello through the node" | in_ns timeout 10 socat -T 3 - UDP:$NODE:7 2>&1)
check "socat's datagram comes back from the echo port" grep -qx "hello through the node" <<<"$out"

big=$(head -c 3000 /dev/zero | tr '\0' x)
out=$(echo "$big" | in_ns timeout 10 socat -T 3 - UDP:$NODE:7 2>&1)
check "a 3000-byte datagram comes back whole (fragmented both ways)" test "$out" = "$big"

in_ns timeout 10 socat -u -T 5 UDP-RECV:9000 OPEN:"$work/recv.txt",creat,trunc &
recv_pid=$!
sleep 0.5
node "udp-send $PEER 9000 from the node" "udp-send"
wait $recv_pid
check "socat receives the node's datagram" grep -q "from the node" "$work/recv.txt"

in_ns timeout 10 socat -u -T 5 UDP4-RECV:6000,ip-add-membership=239.1.2.3:tap0 OPEN:"$work/group.txt",creat,trunc &
group_pid=$!
sleep 0.5
node "mcast-join 239.1.2.3" "mcast-join 0"
node "mcast-send 239.1.2.3 6000 to the group" "mcast-send 12 0"
wait $group_pid
check "socat with a membership receives the node's datagram to 239.1.2.3" grep -q "to the group" "$work/group.txt"
node "mcast-leave 239.1.2.3" "mcast-leave 0"

echo "to everyone" | in_ns timeout 5 socat -u - UDP-DATAGRAM:192.0.2.255:5353,broadcast
sleep 0.5
out=$(in_ns timeout 5 socat -T 2 - UDP:$NODE:4999 <<<"nobody here" 2>&1)
in_ns timeout 30 /usr/bin/python3 "$inject" tap0 $NODE $PEER $NODE_MAC "$PEER_MAC" 7 || echo "note: injecting malformed datagrams failed"
sleep 0.5
out=$(echo "still there" | in_ns timeout 10 socat -T 3 - UDP:$NODE:7 2>&1)
check "the echo port still answers after malformed datagrams" grep -qx "still there" <<<"$out"

# A port unreachable about the reply to one client must not cost the next client its reply.
icmp_in() {
  local from=$(($(wc -l <"$work/node.out") + 1))
  node "counters" "^end" >/dev/null
  tail -n +$from "$work/node.out" | awk '$1 == "icmp_in" {v = $2} END {print v + 0}'
}
on_node && icmp_before=$(icmp_in)
out=$(in_ns timeout 60 /usr/bin/python3 "$inject" tap0 $NODE $PEER $NODE_MAC "$PEER_MAC" 7 unreachable 2>&1)
check "six clients in turn, each after a port unreachable about the last reply: $out" grep -qx "replies 6 of 6" <<<"$out"
on_node && check "the node took in the port unreachables" test $(($(icmp_in) - icmp_before)) -ge 5

out=$(in_ns timeout 10 socat -T 3 - TCP:$NODE:80,connect-timeout=5 </dev/null 2>&1)
check "a TCP connect to the node is refused" grep -qi "refused" <<<"$out"

node "udp-counts" "^end"
on_node && cat "$work/node.out"
check "both reuse-address sockets took the broadcast" \
  test "$(awk '$1 == "udp" && $2 ~ /^5353#/ && $3 == 1' "$work/node.out" | wc -l)" -eq 2
on_node && check "the malformed datagrams were counted as errors" awk '$1 == "udp_in_errors" && $2 >= 3 {f=1} END {exit !f}' "$work/node.out"
on_node && check "SYN with FIN was dropped and counted" awk '$1 == "tcp_bad_segments" && $2 >= 1 {f=1} END {exit !f}' "$work/node.out"
on_node && check "the bad TCP checksum was dropped and counted" awk '$1 == "tcp_bad_checksums" && $2 >= 1 {f=1} END {exit !f}' "$work/node.out"
on_node && check "the bad option lengths were counted" awk '$1 == "tcp_bad_options" && $2 >= 2 {f=1} END {exit !f}' "$work/node.out"
on_node && check "the closed port was counted" awk '$1 == "udp_no_ports" && $2 >= 1 {f=1} END {exit !f}' "$work/node.out"

kill -INT $tshark_pid 2>/dev/null
wait $tshark_pid 2>/dev/null
tshark_pid=
cap=$work/cap.pcapng
from_node="eth.src == $NODE_MAC"
count() {
  local out
  if ! out=$(tshark -n -r "$cap" -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -Y "$1" 2>"$work/filter.err"); then
    echo "tshark rejected: $1: $(cat "$work/filter.err")" >&2
    echo 99999
    return
  fi
  [ -z "$out" ] && echo 0 || wc -l <<<"$out"
}
check "the closed port was answered with port unreachable" test "$(count "$from_node && icmp.type == 3 && icmp.code == 3")" -ge 1
check "the node reported 239.1.2.3 with TTL 1 and the router alert" \
  test "$(count "$from_node && igmp.type == 0x16 && igmp.maddr == 239.1.2.3 && ip.ttl == 1 && ip.opt.type == 148 && ip.dst == 239.1.2.3")" -ge 1
check "the node's leave went to 224.0.0.2" \
  test "$(count "$from_node && igmp.type == 0x17 && igmp.maddr == 239.1.2.3 && ip.dst == 224.0.0.2 && ip.opt.type == 148")" -eq 1
check "the node's datagram to the group went out with TTL 1" \
  test "$(count "$from_node && udp.dstport == 6000 && ip.dst == 239.1.2.3 && ip.ttl == 1 && eth.dst == 01:00:5e:01:02:03")" -eq 1
check "the node's resets carry good checksums" \
  test "$(count "$from_node && tcp.flags.reset == 1 && tcp.checksum.status == \"Good\"")" -ge 1
check "the node's datagrams carry good checksums" test "$(count "$from_node && udp && udp.checksum.status == \"Good\"")" -ge 3
bad=$(count "$from_node && (_ws.malformed || udp.checksum.status == \"Bad\" || tcp.checksum.status == \"Bad\" || ip.checksum.status == \"Bad\")")
check "no malformed frame or bad checksum from the node ($bad)" test "$bad" -eq 0

tap_ns_stop
[ $failures -eq 0 ] || { echo "--- $target"; tail -n 40 "$work/node.out"; cat "$work/node.err" 2>/dev/null; }
exit $((failures > 0))

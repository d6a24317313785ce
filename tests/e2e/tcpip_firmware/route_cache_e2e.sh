#!/usr/bin/env bash
# Route caches of running flows on the board: a UDP flow (the command service's udp-flow, one
# socket) and an open TCP connection (tcp-connect, a long stream) to 198.51.100.5, which the
# board first reaches by its default route through 192.0.2.1 (this namespace, p1, which holds
# the address on its loopback).  A routing message then adds 198.51.100.0/24 via 192.0.2.2 (a
# namespace p2 on the same bridge): the next datagram of the flow and the next segment of the
# connection must go to p2 (its capture); the route deleted, they go back to p1; then an
# address 198.51.100.20/24 added to et0 with its network route sends them to 198.51.100.5 on
# the link, which p2 holds there.  p2 drops what it gets of the connection (nftables), so that
# it neither answers nor resets it.  Bounded by what the board and the tools do; the
# namespaces are the test's own.  Exit 77 (skipped) when the host cannot run it.
# usage: route_cache_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE
set -u
ns=tcpfw-rc-$$
p2=tcpfw-rc2-$$
here=$(dirname "$0")
. "$here/../tcpip/tap_ns.sh"
tap_ns_target "$@"
for t in ping timeout socat tshark nft /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
PEER=192.0.2.1 FAR=198.51.100.5
trap 'tap_ns_cleanup; netns_end $p2' EXIT
tap_ns_make
# The wire: tap0 and p2's veth on a bridge that carries this namespace's address.
in_ns ip addr flush dev tap0
in_ns ip link add br0 type bridge stp_state 0 forward_delay 0 || skip "no bridge"
in_ns ip link set tap0 master br0
ip netns add $p2 || skip "cannot create a network namespace"
ip link add vrc$$ type veth peer name erc$$ || skip "no veth"
ip link set vrc$$ netns "$ns"
ip link set erc$$ netns $p2
in_ns ip link set vrc$$ master br0
in_ns ip link set vrc$$ up
ip -n $p2 link set erc$$ name eth0
ip -n $p2 link set lo up
ip -n $p2 link set eth0 up
ip -n $p2 addr add 192.0.2.2/24 dev eth0
ip -n $p2 addr add $FAR/24 dev eth0
ip netns exec $p2 nft -f - <<NFT || skip "nftables cannot drop p2's input"
table inet rc {
  chain in { type filter hook input priority 0; tcp dport 7000 drop; udp dport 9000 drop; }
}
NFT
in_ns ip addr add $PEER/24 dev br0
in_ns ip link set br0 up
in_ns ip addr add $FAR/32 dev lo
# Only p2 answers ARP for the far address on the link.
in_ns sysctl -qw net.ipv4.conf.all.arp_ignore=1
tap_ns_firmware_on
P2_MAC=$(ip netns exec $p2 cat /sys/class/net/eth0/address)
P1_MAC=$(in_ns cat /sys/class/net/br0/address)

ip netns exec $p2 timeout 300 tshark -n -i eth0 -F pcap -w "$work/p2.pcap" -f "ip host $FAR" \
  >/dev/null 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q Capturing '$work/tshark.err'; do sleep 0.1; done" || echo "note: tshark did not report its start"
# What reached p2 after a time: "udp" datagrams of the flow and "tcp" segments of the
# connection, counted; and where the board's last ones went, from p1's side.
at_p2() {  # at_p2 udp|tcp <epoch>
  local filter="udp.dstport == 9000"
  [ "$1" = tcp ] && filter="tcp.dstport == 7000"
  tshark -r "$work/p2.pcap" -Y "$filter && frame.time_epoch > $2 && eth.src == $NODE_MAC" 2>/dev/null | wc -l
}
wait_p2() {  # wait_p2 udp|tcp <epoch>: bounded by the board's flow
  timeout 20 sh -c "until [ \$(tshark -r '$work/p2.pcap' -Y '$([ "$1" = tcp ] && echo 'tcp.dstport == 7000' || echo 'udp.dstport == 9000') && frame.time_epoch > $2 && eth.src == $NODE_MAC' 2>/dev/null | wc -l) -ge 2 ]; do sleep 0.2; done"
}
rtnl() { /usr/bin/python3 "$here/rtnl.py" "$@"; }
exchanges=0
ask() {
  exchanges=$((exchanges + 1))
  node "rtm 8192 $(rtnl build "$@")" "^rtm $exchanges end" 30 || echo "note: exchange $exchanges had no end"
  rtnl decode "$work/node.out" $exchanges >"$work/answer"
}

# Started directly (not through the in_ns function), so that the clean-up's signal reaches it.
ip netns exec "$ns" timeout 300 socat -u TCP-LISTEN:7000,bind=$FAR,reuseaddr OPEN:/dev/null \
  2>"$work/listener.err" &
bg_pids="$bg_pids $!"
timeout 10 sh -c "until ip netns exec $ns ss -Hltn 'sport = :7000' | grep -q LISTEN; do sleep 0.05; done"
node "udp-flow $FAR 9000 3000 50" "udp-flow started"
node "tcp-connect $FAR 7000 4294967295" "tcp-connect started"
# The connection runs once p1 has taken some of its data.
timeout 30 sh -c "until ip netns exec $ns ss -Htn state established 'sport = :7000' | grep -q .; do sleep 0.1; done"
check "both flows reach p1 first, none p2" test "$(at_p2 udp 0) $(at_p2 tcp 0)" = "0 0"

added=$(date +%s.%N)
ask route 198.51.100.0/24 192.0.2.2
check "the route via p2 is acknowledged" grep -qE "^error 0 36 " "$work/answer"
wait_p2 udp "$added"
check "the flow's next datagrams go to p2 ($(at_p2 udp "$added"))" test "$(at_p2 udp "$added")" -ge 2
wait_p2 tcp "$added"
check "the connection's next segments go to p2 ($(at_p2 tcp "$added"))" test "$(at_p2 tcp "$added")" -ge 1

ask delroute 198.51.100.0/24
check "the route via p2 is deleted" grep -qE "^error 0 36 " "$work/answer"
deleted=$(date +%s.%N)
# Back through p1: p1's socat takes more of the stream (bounded by the board's resends).
before=$(in_ns ss -Htni state established 'sport = :7000' | grep -o 'bytes_received:[0-9]*' | cut -d: -f2)
check "the connection goes on through p1" timeout 60 sh -c "until [ \$(ip netns exec $ns ss -Htni state established 'sport = :7000' |
  grep -o 'bytes_received:[0-9]*' | cut -d: -f2) -gt ${before:-0} ]; do sleep 0.2; done"

index=$(node "rtm 8192 $(rtnl build links)" "^rtm $((exchanges + 1)) end" 30; exchanges=$((exchanges + 1));
  rtnl decode "$work/node.out" $exchanges | awk '$1 == "link" && $3 == "et0" { print $2 }')
exchanges=$((exchanges + 1))
addressed=$(date +%s.%N)
ask address 198.51.100.20/24 "${index:-2}"
check "the address 198.51.100.20/24 on et0 is acknowledged" grep -qE "^error 0 36 " "$work/answer"
wait_p2 udp "$addressed"
check "the flow's next datagrams go on the link to $FAR ($(at_p2 udp "$addressed"))" test "$(at_p2 udp "$addressed")" -ge 2
wait_p2 tcp "$addressed"
check "and the connection's next segments ($(at_p2 tcp "$addressed"))" test "$(at_p2 tcp "$addressed")" -ge 1
tap_ns_stop
kill "$tshark_pid" 2>/dev/null; wait "$tshark_pid" 2>/dev/null; tshark_pid=
[ $failures = 0 ] || { echo "--- p2 (p1 $P1_MAC, p2 $P2_MAC, board $NODE_MAC)";
  tshark -r "$work/p2.pcap" 2>/dev/null | tail -20; tail -20 "$work/node.out"; }
echo "$failures failure(s)"
[ $failures = 0 ]

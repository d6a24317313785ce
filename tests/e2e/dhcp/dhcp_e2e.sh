#!/usr/bin/env bash
# DHCP against real servers: the TAP node's et0 on a bridge in namespace fw, with namespaces p1
# (192.0.2.1/24, the server) and p2 (a host that may hold an address) on veths of the same
# bridge.  TEST-NET-1 only; every wait is bounded; tshark records p1's side and reads it back.
#
# usage: dhcp_e2e.sh NODE CASE
#   CASE: dnsmasq | decline | dhcpd | no_server | link_local_claimed | scapy_ROW
# (ROW: a reply row of scapy_server.py)
set -u
node_bin=$1
case_name=$2
tag=$$
fw=dhcpfw$tag p1=dhcpp1$tag p2=dhcpp2$tag
NODE_MAC=02:00:00:00:00:0a
failures=0
node_pid= tshark_pid= bg_pids=
work=$(mktemp -d)
skip() { echo "SKIPPED: $*"; exit 77; }
cleanup() {
  for p in $bg_pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$tshark_pid" ] && kill "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  exec 7>&- 2>/dev/null
  for n in $fw $p1 $p2; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# node_wait <pattern> <seconds>: a line of the node's output matching the pattern, bounded.
node_wait() { timeout "$2" sh -c "until grep -q '$1' '$work/node.out'; do sleep 0.1; done"; }
node() { echo "$1" >&7; }
quiet() { "$@" >/dev/null 2>&1; }

[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v tshark >/dev/null || skip "no tshark"
case $case_name in
  dnsmasq|decline) command -v dnsmasq >/dev/null || skip "no dnsmasq" ;;
  dhcpd) command -v dhcpd >/dev/null || skip "no dhcpd" ;;
esac
for n in $fw $p1 $p2; do ip netns add "$n" || skip "cannot create a network namespace"; done
ip -n $fw link set lo up
ip -n $fw link add br0 type bridge stp_state 0 forward_delay 0 || skip "no bridge"
ip -n $fw tuntap add dev tap0 mode tap || skip "cannot create a tap"
ip -n $fw link set tap0 master br0
for peer in $p1 $p2; do
  ip link add v$peer type veth peer name e$peer || skip "no veth"
  ip link set v$peer netns $fw
  ip link set e$peer netns $peer
  ip -n $peer link set e$peer name eth0
  ip -n $fw link set v$peer master br0
  ip -n $fw link set v$peer up
  ip -n $peer link set lo up
  ip -n $peer link set eth0 up
done
ip -n $fw link set tap0 up
ip -n $fw link set br0 up
ip -n $p1 addr add 192.0.2.1/24 dev eth0

# p1's side of the wire, read back with tshark once the case is over.
ip netns exec $p1 tshark -q -i eth0 -F pcap -w "$work/p1.pcap" -f "udp port 67 or udp port 68 or arp" \
  >/dev/null 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q Capturing '$work/tshark.err'; do sleep 0.1; done" ||
  { cat "$work/tshark.err"; echo "FAIL: tshark did not start"; exit 1; }

start_node() {
  mkfifo "$work/in"
  ip netns exec $fw "$node_bin" --tap tap0 --mac $NODE_MAC --address 192.0.2.250 \
    --netmask 255.255.255.0 <"$work/in" >"$work/node.out" 2>"$work/node.err" &
  node_pid=$!
  exec 7>"$work/in"
  node_wait ready 10 || { cat "$work/node.err"; echo "FAIL: node did not start"; exit 1; }
}
# DHCP messages seen in p1: "time type source destination requested-address" per line.
dhcp_log() {
  tshark -r "$work/p1.pcap" -Y dhcp -T fields -e frame.time_relative -e dhcp.option.dhcp \
    -e ip.src -e ip.dst -e dhcp.option.requested_ip_address 2>/dev/null
}
# The time of the first message of a type (after an optional time), or nothing.
first_of() { dhcp_log | awk -v t="$1" -v after="${2:--1}" '$2 == t && $1 > after { print $1; exit }'; }
near() { awk -v a="$1" -v b="$2" -v tol="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= tol) }'; }
stop_capture() { kill "$tshark_pid" 2>/dev/null; wait "$tshark_pid" 2>/dev/null; tshark_pid=; }

dnsmasq_start() {  # dnsmasq_start FIRST LAST
  ip netns exec $p1 dnsmasq --no-daemon --conf-file=/dev/null --user=root --port=0 --no-resolv \
    --interface=eth0 --bind-interfaces --no-ping --log-dhcp --log-facility="$work/dnsmasq.log" \
    --dhcp-range="$1,$2,255.255.255.0,120" --dhcp-option=3,192.0.2.1 \
    --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid" 2>>"$work/dnsmasq.err" &
  bg_pids="$bg_pids $!"
}

case $case_name in
dnsmasq)
  dnsmasq_start 192.0.2.50 192.0.2.60
  start_node
  node dhcp
  check "a lease from dnsmasq within 15 s" node_wait "dhcp bound 192.0.2.5" 15
  address=$(sed -n 's/^dhcp bound \([0-9.]*\)\/.*/\1/p' "$work/node.out" | head -1)
  check "the lease names the router" grep -q "dhcp bound $address/24 router 192.0.2.1" "$work/node.out"
  check "dnsmasq's lease file holds the client identifier and host name" \
    grep -q "$address tapnode 00:02:00:00:00:00:0a:00:00:00" "$work/leases"
  check "ping from p1 answered" quiet ip netns exec $p1 timeout 10 ping -c 2 -W 2 "$address"
  check "arping from p1 answered" quiet ip netns exec $p1 timeout 10 arping -c 2 -w 5 -I eth0 "$address"
  node dhcp-lease
  check "the node shows the lease" node_wait "dhcp lease $address mask 255.255.255.0 router 192.0.2.1 server 192.0.2.1" 5
  stop_capture
  for t in 1 2 3 5; do check "a message of type $t on the wire" test -n "$(first_of $t)"; done
  ;;
decline)
  # The only address dnsmasq gives is held by p2, which answers the node's probe.
  ip -n $p2 addr add 192.0.2.50/24 dev eth0
  dnsmasq_start 192.0.2.50 192.0.2.50
  start_node
  node dhcp
  check "dnsmasq hears the decline" \
    timeout 25 sh -c "until grep -q DHCPDECLINE '$work/dnsmasq.log' 2>/dev/null; do sleep 0.2; done"
  # The next DISCOVER comes 10 s after the decline: wait (bounded) until p1's capture has it.
  declined= again=
  deadline=$((SECONDS + 25))
  until [ -n "$again" ] || [ $SECONDS -ge $deadline ]; do
    sleep 0.2
    declined=$(first_of 4)
    [ -n "$declined" ] && again=$(first_of 1 "$declined")
  done
  stop_capture
  declined=$(first_of 4)
  again=$(first_of 1 "${declined:-0}")
  check "a DECLINE on the wire" test -n "$declined"
  check "a DISCOVER 10 s after the DECLINE (${declined:-?} -> ${again:-?})" \
    near "${again:-0}" "$(awk -v d="${declined:-0}" 'BEGIN { print d + 10 }')" 1.2
  check "no lease was taken" sh -c "! grep -q 'dhcp bound' '$work/node.out'"
  ;;
dhcpd)
  cat >"$work/dhcpd.conf" <<EOF
default-lease-time 20;
max-lease-time 20;
min-lease-time 20;
ping-check false;
authoritative;
subnet 192.0.2.0 netmask 255.255.255.0 { range 192.0.2.70 192.0.2.80; option routers 192.0.2.1; }
EOF
  touch "$work/dhcpd.leases"
  ip netns exec $p1 dhcpd -f -d -4 -cf "$work/dhcpd.conf" -lf "$work/dhcpd.leases" \
    -pf "$work/dhcpd.pid" eth0 >"$work/dhcpd.out" 2>&1 &
  dhcpd_pid=$!
  bg_pids="$bg_pids $dhcpd_pid"
  start_node
  node dhcp
  # dhcpd goes away as soon as it has granted the lease: the renewal at T1 (10 s, when the
  # conflict probe is done) and the rebinding at T2 (17.5 s) go unanswered, and the lease ends
  # at 20 s.
  check "dhcpd grants a lease" \
    timeout 20 sh -c "until grep -q DHCPACK '$work/dhcpd.out'; do sleep 0.05; done"
  kill "$dhcpd_pid"
  wait "$dhcpd_pid" 2>/dev/null
  check "the node binds it after its probe" node_wait "dhcp bound 192.0.2.7" 15
  bound=$(date +%s.%N)
  check "the lease runs out" node_wait "dhcp result 260" 20
  lost=$(date +%s.%N)
  check "the address goes 10 s after the bind, 20 s after the lease was granted" \
    near "$(awk -v a=$bound -v b=$lost 'BEGIN { print b - a }')" 10 1.5
  check "link-local probing begins" node_wait "linklocal probing 169.254." 5
  stop_capture
  got=$(dhcp_log | awk '$2 == 5 { print $1; exit }')
  asked=$(dhcp_log | awk -v a="${got:-0}" '$2 == 3 && $1 <= a { t = $1 } END { print t }')
  renew=$(dhcp_log | awk -v a="${got:-0}" '$2 == 3 && $1 > a && $4 == "192.0.2.1" { print $1; exit }')
  rebind=$(dhcp_log | awk -v a="${got:-0}" '$2 == 3 && $1 > a && $4 == "255.255.255.255" { print $1; exit }')
  check "a unicast REQUEST 10 s after the one that got the lease (${asked:-?} -> ${renew:-?})" \
    near "${renew:-0}" "$(awk -v a="${asked:-0}" 'BEGIN { print a + 10 }')" 1.2
  check "a broadcast REQUEST at 17.5 s (${rebind:-?})" \
    near "${rebind:-0}" "$(awk -v a="${asked:-0}" 'BEGIN { print a + 17.5 }')" 1.2
  ;;
no_server)
  ip -n $p1 addr add 169.254.0.1/16 dev eth0
  start_node
  node "dhcp 4 3"
  check "the client gives up after three DISCOVERs" node_wait "dhcp result 260" 40
  check "a link-local address is probed and taken" node_wait "linklocal bound 169.254." 15
  address=$(sed -n 's/^linklocal bound \(169\.254\.[0-9.]*\) .*/\1/p' "$work/node.out" | head -1)
  check "arping from p1 to $address answered" \
    quiet ip netns exec $p1 timeout 10 arping -c 2 -w 5 -I eth0 "$address"
  stop_capture
  discovers=$(dhcp_log | awk '$2 == 1 { print $1 }' | tr '\n' ' ')
  set -- $discovers
  check "three DISCOVERs ($discovers)" test $# -eq 3
  if [ $# -ge 3 ]; then
    check "the second DISCOVER about 4 s after the first" near "$(awk -v a=$1 -v b=$2 'BEGIN { print b - a }')" 4.5 0.7
    check "the third about 12 s after the first" near "$(awk -v a=$1 -v b=$3 'BEGIN { print b - a }')" 13 1.3
  fi
  probes=$(tshark -r "$work/p1.pcap" -Y "arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == $address" \
    -T fields -e frame.time_relative 2>/dev/null | tr '\n' ' ')
  set -- $probes
  check "four probes of $address ($probes)" test $# -eq 4
  [ $# -ge 2 ] && check "probes 2 s apart" near "$(awk -v a=$1 -v b=$2 'BEGIN { print b - a }')" 2 0.5
  ;;
link_local_claimed)
  # A host in p2 claims the first link-local candidate: the node moves on to another.
  /usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
  ip netns exec $p2 /usr/bin/python3 "$(dirname "$0")/arp_claimer.py" eth0 169.254. 1 60 \
    >"$work/claimer.out" 2>"$work/claimer.err" &
  bg_pids="$bg_pids $!"
  timeout 30 sh -c "until grep -q ready '$work/claimer.out'; do sleep 0.1; done" ||
    { cat "$work/claimer.err"; echo "FAIL: the claimer did not start"; exit 1; }
  start_node
  node "dhcp 1 1"
  check "the client gives up" node_wait "dhcp result 260" 15
  check "the first candidate is claimed" node_wait "linklocal conflict 169.254." 10
  first=$(sed -n 's/^linklocal probing //p' "$work/node.out" | sed -n 1p)
  check "the claim was for the first candidate ($first)" grep -q "claimed $first" "$work/claimer.out"
  check "another candidate is taken" node_wait "linklocal bound 169.254." 15
  taken=$(sed -n 's/^linklocal bound \([0-9.]*\) .*/\1/p' "$work/node.out" | head -1)
  check "it differs from the claimed one ($first, $taken)" test -n "$taken" -a "$taken" != "$first"
  ;;
scapy_*)
  row=${case_name#scapy_}
  /usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
  ip netns exec $p1 /usr/bin/python3 "$(dirname "$0")/scapy_server.py" eth0 "$row" 60 \
    >"$work/scapy.out" 2>"$work/scapy.err" &
  bg_pids="$bg_pids $!"
  timeout 30 sh -c "until grep -q ready '$work/scapy.out'; do sleep 0.1; done" ||
    { cat "$work/scapy.err"; echo "FAIL: the scapy server did not start"; exit 1; }
  start_node
  node dhcp
  seen() { grep -c "^seen $1 " "$work/scapy.out"; }
  case $row in
  plain|overload|past_field)
    check "a lease from replies of row $row" node_wait "dhcp bound 192.0.2.50/24 router 192.0.2.1" 20
    ;;
  yiaddr0|wrong_chaddr|short|no_type)
    check "the client goes on discovering" \
      timeout 15 sh -c "until [ \$(grep -c '^seen 1 ' '$work/scapy.out') -ge 2 ]; do sleep 0.1; done"
    check "no REQUEST follows an offer of row $row" test "$(seen 3)" -eq 0
    check "no lease" sh -c "! grep -q 'dhcp bound' '$work/node.out'"
    ;;
  nak)
    check "the NAK is reported (201)" node_wait "dhcp result 201" 15
    check "a DISCOVER follows the NAK at once" timeout 5 sh -c \
      "until awk '/^seen 3 /{r=\$4} /^seen 1 /{ if (r && \$4 >= r && \$4 - r < 1) ok=1 } END{exit !ok}' '$work/scapy.out'; do sleep 0.1; done"
    check "no lease" sh -c "! grep -q 'dhcp bound' '$work/node.out'"
    ;;
  foreign_ack)
    check "the REQUEST is sent again, the foreign ACK dropped" \
      timeout 15 sh -c "until [ \$(grep -c '^seen 3 ' '$work/scapy.out') -ge 2 ]; do sleep 0.1; done"
    check "no lease" sh -c "! grep -q 'dhcp bound' '$work/node.out'"
    ;;
  *) echo "unknown row $row"; exit 2 ;;
  esac
  [ "$failures" -ne 0 ] && { echo "--- scapy"; tail -n 20 "$work/scapy.out" "$work/scapy.err"; }
  ;;
*) echo "unknown case $case_name"; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- node"; tail -30 "$work/node.out"; tail -5 "$work/node.err"
  [ -f "$work/dnsmasq.log" ] && { echo "--- dnsmasq"; tail -20 "$work/dnsmasq.log"; }
  [ -f "$work/dhcpd.out" ] && { echo "--- dhcpd"; tail -20 "$work/dhcpd.out"; }
  echo "--- p1"; dhcp_log | head -30
  exit 1
fi
echo "all checks passed"

#!/usr/bin/env bash
# DHCP against real servers: a client on a bridge in namespace fw, with namespaces p1
# (192.0.2.1/24, the server) and p2 (a host that may hold an address) on veths of the same
# bridge.  TEST-NET-1 only; every wait is bounded; tshark records p1's side and reads it back.
# The client is one of two targets on the bridge's TAP:
#   node      the TAP node's et0, started by its 'dhcp' command (retry settings as the case
#             gives them), its outcome on its own lines;
#   firmware  the board (the firmware test image on a fresh board directory, DHCP on as
#             scripts/run provisions it, --eth tap:tap0), which starts DHCP at its first link
#             poll; what it took shows on its console as record 0 (settings_watch.cpp), and its
#             link goes down and up through its control socket.
# Cases that read the node's own result lines are the node's.
# The checks go by what the wire and the client show: which messages, how many, in which order
# (tshark's frame numbers), and the client's own account of its schedule in the DISCOVERs'
# secs field.  The host's clock times nothing here (a loaded host delays frames by seconds);
# the timetables themselves are the stack's virtual-time host tests' (tcpip_dhcp,
# tcpip_linklocal).  Waits are bounded by ceilings for a run gone wrong.  The cases that need the client
# to give up (no_server, link_local_claimed) take, on the firmware, an image whose server sets
# its clients' retries to a base of 4 s and a limit of 3 (tcpip_firmware_dhcp_retry_system);
# the node takes its 'dhcp BASE LIMIT'.
#
# usage: dhcp_e2e.sh CASE node NODE
#        dhcp_e2e.sh CASE firmware PROBE_SIM BOOTINFO EEPROM_TOOL IMAGE
#   CASE: dnsmasq | decline | dhcpd | no_server | link_local_claimed | link_cycle | scapy_ROW
# (ROW: a reply row of scapy_server.py)
set -u
case_name=$1 target=$2
case $target in
  node) node_bin=$3 ;;
  firmware) probe_sim=$3 bootinfo=$4 eeprom_tool=$5 image=$6 ;;
  *) echo "unknown target $target"; exit 2 ;;
esac
tag=$$
fw=dhcpfw$tag p1=dhcpp1$tag p2=dhcpp2$tag
NODE_MAC=02:00:00:00:00:0a
failures=0
node_pid= tshark_pid= bg_pids=
work=$(mktemp -d)
. "$(dirname "$0")/../netns_end.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
cleanup() {
  for p in $bg_pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$tshark_pid" ] && kill "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  exec 7>&- 2>/dev/null
  for n in $fw $p1 $p2; do netns_end "$n"; done
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# node_wait <pattern> <seconds>: a line of the client's output (the node's lines, or the
# board's console) matching the pattern, bounded.
out=$work/node.out
node_wait() { timeout "$2" sh -c "until grep -aq '$1' '$out'; do sleep 0.1; done"; }
node() { echo "$1" >&7; }
quiet() { "$@" >/dev/null 2>&1; }
node_only() {  # node_only <reason>: the case needs the node
  [ "$target" = node ] || skip "the $target target cannot run this case: $1"
}
firmware_only() {
  [ "$target" = firmware ] || skip "the $target target cannot run this case: $1"
}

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
start_board() {
  mkdir -p "$work/board"
  "$bootinfo" --board-dir "$work/board" >/dev/null &&
    "$eeprom_tool" --board-dir "$work/board" net --dhcp on >/dev/null ||
    { echo "FAIL: board provisioning"; exit 1; }
  out=$work/console
  ip netns exec $fw "$probe_sim" --image "$image" --board-dir "$work/board" --console "file:$out" \
    --eth tap:tap0 --control "unix:$work/control" --timeout 900 >"$work/sim.out" 2>&1 &
  node_pid=$!
  # Bounded by what the board does: its boot's last line.
  timeout 300 sh -c "until grep -aqs 'Boot Initialization.*Completed' '$out'; do
    kill -0 $node_pid 2>/dev/null || exit 1; sleep 0.2; done" ||
    { cat "$out" "$work/sim.out"; echo "FAIL: the board did not boot"; exit 1; }
}
# A line to the board's control socket; its answer on standard output (the connection stays
# open until the answer is read: the board answers no client that has hung up).
control() {
  timeout 30 /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
print(s.makefile().readline().strip())' "$work/control" "$1"
}
# The board's count of the firmware's looks at the PHY's link since the link last changed.
phy_link_reads() { control "status eth.phy_link_reads" | sed -n 's/^ok eth\.phy_link_reads=//p'; }
# phy_link_reads_reach N: waits until that count is N or more (a ceiling ends a run gone
# wrong) and prints the last count.
phy_link_reads_reach() {
  local n end=$((SECONDS + 60))
  while n=$(phy_link_reads) && [ "${n:-0}" -lt "$1" ] && [ $SECONDS -lt $end ]; do
    kill -0 $node_pid 2>/dev/null || break
    sleep 0.2
  done
  echo "${n:-none}"
}
# start_dhcp [BASE LIMIT]: the client starts asking (the node on its command, the board by
# itself once it has booted).
start_dhcp() {
  if [ "$target" = node ]; then
    start_node
    node "dhcp${1:+ $1 $2}"
  else
    start_board
  fi
}
# bound_wait <address prefix> <seconds> [router]: the client took a lease (an address of that
# prefix, with that router when given); bound_address prints the address.
bound_wait() {
  if [ "$target" = node ]; then
    node_wait "dhcp bound $1.*${3:+/24 router $3}" "$2"
  else
    node_wait "record 0: $1[0-9.]* mask 255.255.255.0${3:+ gateway $3}" "$2"
  fi
}
bound_address() {
  if [ "$target" = node ]; then
    sed -n 's/^dhcp bound \([0-9.]*\)\/.*/\1/p' "$out" | head -1
  else
    tr -d '\r' <"$out" | sed -n 's/^record 0: \(192[0-9.]*\) mask .*/\1/p' | head -1
  fi
}
no_lease() { test -z "$(bound_address)"; }

# DHCP messages seen in p1, one a line: "frame type source destination secs xid ciaddr
# requested-address" (the frame number orders them; the last field may be missing).
dhcp_log() {
  tshark -r "$work/p1.pcap" -Y dhcp -T fields -e frame.number -e dhcp.option.dhcp \
    -e ip.src -e ip.dst -e dhcp.secs -e dhcp.id -e dhcp.ip.client \
    -e dhcp.option.requested_ip_address 2>/dev/null
}
# The frame of the first message of a type (after an optional frame), or nothing.
first_of() { dhcp_log | awk -v t="$1" -v after="${2:--1}" '$2 == t && $1 > after { print $1; exit }'; }
# The frames of the ARP probes for an address (sender 0.0.0.0), and of its announcements.
probes_of() {
  tshark -r "$work/p1.pcap" -Y "arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == $1" \
    -T fields -e frame.number 2>/dev/null | tr '\n' ' '
}
announcements_of() {
  tshark -r "$work/p1.pcap" -Y "arp.src.proto_ipv4 == $1 && arp.dst.proto_ipv4 == $1" \
    -T fields -e frame.number 2>/dev/null | tr '\n' ' '
}
# in_order A B ...: frame numbers, none before the one named before it (all present).
in_order() {
  local before=-1 n
  for n in "$@"; do [ -n "$n" ] && [ "$n" -ge "$before" ] || return 1; before=$n; done
}
first_word() { echo "$1" | awk '{ print $1 }'; }
last_word() { echo "$1" | awk '{ print $NF }'; }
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
  start_dhcp
  # The board's first DISCOVER waits for its server's start and first link poll, and its
  # bind for the address's probe: the 15 s are counted on the wire, below.
  check "a lease from dnsmasq" bound_wait 192.0.2.5 90 192.0.2.1
  address=$(bound_address)
  if [ "$target" = node ]; then
    check "dnsmasq's lease file holds the client identifier and host name" \
      grep -q "$address tapnode 00:02:00:00:00:00:0a:00:00:00" "$work/leases"
  else
    # The lease file's line: expiry, MAC, address, host name, client identifier; the
    # identifier is type 0, the MAC, kind 0 and slot 0.
    read -r _ mac leased host id < <(grep " $address " "$work/leases")
    check "dnsmasq's lease file holds the board's host name (${host:-none})" \
      sh -c "echo '${host:-}' | grep -qx 'qrvprobe[0-9][0-9]*'"
    check "and its client identifier (${id:-none})" test "${id:-}" = "00:${mac:-}:00:00:00"
  fi
  check "ping from p1 answered" quiet ip netns exec $p1 timeout 10 ping -c 2 -W 2 "$address"
  # The board's address may be answered more than once a request (the kernel's network-boot
  # stack answers for record 0's address beside the server): a reply from it is what counts.
  check "arping from p1 answered" sh -c "ip netns exec $p1 timeout 10 arping -c 2 -w 5 -I eth0 $address |
    grep -q 'reply from $address '"
  if [ "$target" = node ]; then
    node dhcp-lease
    check "the node shows the lease" node_wait "dhcp lease $address mask 255.255.255.0 router 192.0.2.1 server 192.0.2.1" 30
  fi
  stop_capture
  for t in 1 2 3 5; do check "a message of type $t on the wire" test -n "$(first_of $t)"; done
  # The bind waits for the address's conflict probe: the ACK, then the probes, then the
  # announcement that takes the address.
  probes=$(probes_of "$address")
  announced=$(first_word "$(announcements_of "$address")")
  check "the address probed after the ACK and announced after its probes (ACK $(first_of 5), probes ${probes:-none}, announced ${announced:-never})" \
    in_order "$(first_of 1)" "$(first_of 5)" "$(first_word "$probes")" "$(last_word "$probes")" "$announced"
  ;;
link_cycle)
  firmware_only "the link is the board's"
  dnsmasq_start 192.0.2.50 192.0.2.60
  start_dhcp
  check "a lease from dnsmasq" bound_wait 192.0.2.5 90 192.0.2.1
  discovers() { dhcp_log | awk '$2 == 1' | wc -l; }
  before=$(discovers)
  answer=$(control phy.link=down)
  check "the link goes down ($answer)" test "$answer" = "ok phy.link=down"
  # The link comes up again only once the stack has seen it down (else it sees no change and
  # asks nothing anew): the driver looks at the PHY's link once a second of the board's time
  # (once more when it restarts the port on the change), and the stack's link poll at the
  # driver's every 3 s.  Six looks at the dropped link, which the PHY counts, are at least
  # 4 s of the board's own time after the driver first saw it, whatever the host's load.
  looks=$(phy_link_reads_reach 6)
  check "the firmware looked at the dropped link six times ($looks)" test "$looks" -ge 6
  down=$(discovers)
  answer=$(control phy.link=up)
  check "the link comes up ($answer)" test "$answer" = "ok phy.link=up"
  check "no DISCOVER while the link was down ($before, then $down)" test "$down" -eq "$before"
  timeout 60 sh -c "until [ \$(tshark -r '$work/p1.pcap' -Y 'dhcp.option.dhcp == 1' 2>/dev/null | wc -l) -gt $down ]; do sleep 0.2; done"
  check "a DISCOVER once the link is up again ($(discovers) in all)" test "$(discovers)" -gt "$down"
  check "and a lease again" timeout 60 sh -c "until [ \$(tshark -r '$work/p1.pcap' -Y 'dhcp.option.dhcp == 5' 2>/dev/null | wc -l) -ge 2 ]; do sleep 0.2; done"
  stop_capture
  ;;
decline)
  # The only address dnsmasq gives is held by p2, which answers the node's probe.
  ip -n $p2 addr add 192.0.2.50/24 dev eth0
  dnsmasq_start 192.0.2.50 192.0.2.50
  start_dhcp
  check "dnsmasq hears the decline" \
    timeout 90 sh -c "until grep -q DHCPDECLINE '$work/dnsmasq.log' 2>/dev/null; do sleep 0.2; done"
  # A DISCOVER follows the decline (10 s on, which the host tests time): wait, bounded, until
  # p1's capture has it.
  declined= again=
  deadline=$((SECONDS + 90))
  until [ -n "$again" ] || [ $SECONDS -ge $deadline ]; do
    sleep 0.2
    declined=$(first_of 4)
    [ -n "$declined" ] && again=$(first_of 1 "$declined")
  done
  stop_capture
  declined=$(first_of 4)
  again=$(first_of 1 "${declined:-0}")
  check "a DECLINE on the wire" test -n "$declined"
  check "it names the offered address" \
    test "$(dhcp_log | awk -F'\t' -v f="${declined:-0}" '$1 == f { print $8 }')" = 192.0.2.50
  # The probe found the address taken before the decline; the client starts over after it.
  check "the DECLINE follows the probe that found 192.0.2.50 held (probes $(probes_of 192.0.2.50))" \
    in_order "$(first_word "$(probes_of 192.0.2.50)")" "$declined"
  check "a DISCOVER follows the DECLINE (${declined:-?} -> ${again:-?})" in_order "$declined" "$again"
  check "no lease was taken" no_lease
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
  start_dhcp
  # dhcpd goes away as soon as it has granted the lease: the renewal at T1 (10 s, when the
  # conflict probe is done) and the rebinding at T2 (17.5 s) go unanswered, and the lease ends
  # at 20 s.
  check "dhcpd grants a lease" \
    timeout 60 sh -c "until grep -q DHCPACK '$work/dhcpd.out'; do sleep 0.05; done"
  kill "$dhcpd_pid"
  wait "$dhcpd_pid" 2>/dev/null
  check "the client binds it after its probe" bound_wait 192.0.2.7 60
  if [ "$target" = node ]; then
    check "the lease runs out" node_wait "dhcp result 260" 90
    check "link-local probing begins" node_wait "linklocal probing 169.254." 30
  else
    # The board says nothing when the lease runs out: its first link-local probe does.
    check "the lease runs out and a link-local address is taken" \
      node_wait "record 0: 169\.254\.[0-9.]* mask 255.255.0.0" 90
  fi
  # The node says it probes before its first probe (a random wait) is on the wire.
  timeout 30 sh -c "until tshark -r '$work/p1.pcap' -Y 'arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == 169.254.0.0/16' 2>/dev/null | grep -q .; do sleep 0.2; done"
  stop_capture
  # The lease's course on the wire: after the ACK the client renews from its address to the
  # server (RENEWING), then asks any server by broadcast (REBINDING), and only once the lease
  # is gone does it probe for a link-local address.  When each comes (T1, T2, the end) is the
  # host tests' to time.
  got=$(first_of 5)
  leased=$(tshark -r "$work/p1.pcap" -Y "frame.number == ${got:-0}" -T fields -e dhcp.ip.your 2>/dev/null)
  renew=$(dhcp_log | awk -F'\t' -v a="${got:-0}" -v c="$leased" \
    '$2 == 3 && $1 > a && $4 == "192.0.2.1" && $7 == c { print $1; exit }')
  rebind=$(dhcp_log | awk -F'\t' -v a="${renew:-0}" -v c="$leased" \
    '$2 == 3 && $1 > a && $4 == "255.255.255.255" && $7 == c { print $1; exit }')
  probed=$(tshark -r "$work/p1.pcap" -Y "arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == 169.254.0.0/16" \
    -T fields -e frame.number 2>/dev/null | head -1)
  check "after the ACK (frame ${got:-?}, ${leased:-no address}) a REQUEST from it to the server (${renew:-none})" \
    in_order "$got" "$renew"
  check "then one by broadcast from it (${rebind:-none})" in_order "$renew" "$rebind"
  check "then the first link-local probe (${probed:-none})" in_order "$rebind" "$probed"
  ;;
no_server)
  ip -n $p1 addr add 169.254.0.1/16 dev eth0
  start_dhcp 4 3
  if [ "$target" = node ]; then
    check "the client gives up after three DISCOVERs" node_wait "dhcp result 260" 90
    check "a link-local address is probed and taken" node_wait "linklocal bound 169.254." 60
    address=$(sed -n 's/^linklocal bound \(169\.254\.[0-9.]*\) .*/\1/p' "$work/node.out" | head -1)
  else
    # The board says nothing when its client gives up: the link-local address it then takes
    # shows as record 0.
    check "a link-local address is probed and taken" \
      node_wait "record 0: 169\.254\.[0-9.]* mask 255.255.0.0" 90
    address=$(tr -d '\r' <"$out" | sed -n 's/^record 0: \(169\.254\.[0-9.]*\) mask .*/\1/p' | head -1)
  fi
  # A link-local address answers by broadcast.  A reply is what counts: arping's status is no
  # use where the kernel's network-boot stack answers for record 0's address beside the server.
  check "arping from p1 to $address answered by broadcast" sh -c "ip netns exec $p1 timeout 10 \
    arping -c 2 -w 5 -I eth0 $address | grep -q 'Broadcast reply from $address '"
  stop_capture
  discovers=$(dhcp_log | awk '$2 == 1 { print $1 }' | tr '\n' ' ')
  check "three DISCOVERs ($discovers)" test "$(echo $discovers | wc -w)" -eq 3
  # Base 4 s: the client counts 4 s waited before the second and 4 + 8 before the third.
  secs=$(dhcp_log | awk '$2 == 1 { print $5 }' | tr '\n' ' ')
  check "their secs fields are 0, 4 and 12 ($secs)" test "$secs" = "0 4 12 "
  check "one exchange: one xid for all three" test "$(dhcp_log | awk '$2 == 1 { print $6 }' | sort -u | wc -l)" -eq 1
  probes=$(probes_of "$address")
  announced=$(first_word "$(announcements_of "$address")")
  check "four probes of $address ($probes)" test "$(echo $probes | wc -w)" -eq 4
  # The client gives up after its third DISCOVER's wait; only then is a candidate probed, and
  # the address is announced once its four probes went unanswered.
  check "the probes follow the last DISCOVER, the announcement the last probe (${announced:-never})" \
    in_order "$(last_word "$discovers")" "$(first_word "$probes")" "$(last_word "$probes")" "$announced"
  ;;
link_local_claimed)
  # A host in p2 claims the first link-local candidate: the client moves on to another.
  /usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
  ip netns exec $p2 /usr/bin/python3 "$(dirname "$0")/arp_claimer.py" eth0 169.254. 1 240 \
    >"$work/claimer.out" 2>"$work/claimer.err" &
  bg_pids="$bg_pids $!"
  timeout 30 sh -c "until grep -q ready '$work/claimer.out'; do sleep 0.1; done" ||
    { cat "$work/claimer.err"; echo "FAIL: the claimer did not start"; exit 1; }
  start_dhcp 1 1
  if [ "$target" = node ]; then
    check "the client gives up" node_wait "dhcp result 260" 60
    check "the first candidate is claimed" node_wait "linklocal conflict 169.254." 60
    first=$(sed -n 's/^linklocal probing //p' "$work/node.out" | sed -n 1p)
    check "another candidate is taken" node_wait "linklocal bound 169.254." 60
    taken=$(sed -n 's/^linklocal bound \([0-9.]*\) .*/\1/p' "$work/node.out" | head -1)
  else
    # The board's candidates show on the wire (its first probe's target) and the one it keeps
    # as record 0, once the client has given up (28 s after its first DISCOVER).
    check "another candidate is taken" node_wait "record 0: 169\.254\.[0-9.]* mask 255.255.0.0" 120
    taken=$(tr -d '\r' <"$out" | sed -n 's/^record 0: \(169\.254\.[0-9.]*\) mask .*/\1/p' | head -1)
    stop_capture
    first=$(tshark -r "$work/p1.pcap" -Y "arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == 169.254.0.0/16" \
      -T fields -e arp.dst.proto_ipv4 2>/dev/null | head -1)
  fi
  check "the claim was for the first candidate ($first)" grep -q "claimed $first\$" "$work/claimer.out"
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
  start_dhcp
  seen() { grep -c "^seen $1 " "$work/scapy.out"; }
  case $row in
  plain|overload|past_field)
    check "a lease from replies of row $row" bound_wait 192.0.2.50 90 192.0.2.1
    ;;
  yiaddr0|wrong_chaddr|short|no_type)
    check "the client goes on discovering" \
      timeout 60 sh -c "until [ \$(grep -c '^seen 1 ' '$work/scapy.out') -ge 2 ]; do sleep 0.1; done"
    check "no REQUEST follows an offer of row $row" test "$(seen 3)" -eq 0
    check "no lease" no_lease
    ;;
  nak)
    [ "$target" = node ] && check "the NAK is reported (201)" node_wait "dhcp result 201" 60
    # At once: the message after the NAK is a DISCOVER, not the REQUEST sent again on its
    # retry (the host tests time the "at once").
    after_nak() { awk '/^sent nak 6/ { n = 1; next } n && /^seen / { print $2; exit }' "$work/scapy.out"; }
    timeout 60 sh -c "until [ -n \"\$(awk '/^sent nak 6/ { n = 1; next } n && /^seen / { print; exit }' '$work/scapy.out')\" ]; do sleep 0.1; done"
    check "the message after the NAK is a DISCOVER ($(after_nak))" test "$(after_nak)" = 1
    check "no lease" no_lease
    ;;
  foreign_ack)
    check "the REQUEST is sent again, the foreign ACK dropped" \
      timeout 60 sh -c "until [ \$(grep -c '^seen 3 ' '$work/scapy.out') -ge 2 ]; do sleep 0.1; done"
    check "no lease" no_lease
    ;;
  *) echo "unknown row $row"; exit 2 ;;
  esac
  [ "$failures" -ne 0 ] && { echo "--- scapy"; tail -n 20 "$work/scapy.out" "$work/scapy.err"; }
  ;;
*) echo "unknown case $case_name"; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- $target"; tail -30 "$out"; tail -5 "$work/node.err" "$work/sim.out" 2>/dev/null
  [ -f "$work/dnsmasq.log" ] && { echo "--- dnsmasq"; tail -20 "$work/dnsmasq.log"; }
  [ -f "$work/dhcpd.out" ] && { echo "--- dhcpd"; tail -20 "$work/dhcpd.out"; }
  echo "--- p1"; dhcp_log | head -30
  exit 1
fi
echo "all checks passed"

#!/usr/bin/env bash
# One network-boot row with Linux as the board's peer: a namespace of the test's own (through
# tests/e2e/tcpip/tap_ns.sh) with Linux at 192.0.2.1/24 on tap0, the board booted with
# --eth tap:tap0 --clock real, tshark capturing from before the board starts, and the case
# run by netboot_peer.py in the namespace.  After the case the capture is checked: no bad IP,
# ICMP or UDP checksum, and every UDP datagram of the board's from port 2220 or 2224 with TTL
# 60, checksum 0 and its frame a multiple of 4 bytes.  Every wait is bounded by what the board
# or a tool does.  Exit 77 (skipped) when the host cannot run it.
# The TFTP cases serve MODULE (as mod.elf) with tftpd-hpa from a directory of the test's own;
# tftp_drop_ack also has nft drop the board's first ACK of block 2 on its way in.
# Usage: netboot_e2e.sh PROBE_SIM BOOTINFO IMAGE CASE [MODULE [EEPROM_TOOL | KERNEL_ELF]]
# (relay_shared takes the kernel's ELF in the last place, for the peer's symbols.)
set -u
probe_sim=$1 bootinfo=$2 image=$3 case=$4 module=${5:-} eeprom_tool=${6:-}
ns=netboot-$case-$$
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tcpip/tap_ns.sh
. "$here/../tcpip/tap_ns.sh"
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip tshark ping arping timeout /usr/bin/python3; do
  command -v "$t" >/dev/null || skip "$t is missing"
done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "scapy is missing"
ip netns add "$ns" 2>/dev/null || skip "cannot create a network namespace"
in_ns ip link set lo up
in_ns ip tuntap add dev tap0 mode tap || skip "cannot create a tap"
in_ns sysctl -qw net.ipv6.conf.tap0.disable_ipv6=1
in_ns ip addr add 192.0.2.1/24 dev tap0
in_ns ip link set tap0 up
in_ns tshark -i tap0 -w "$work/capture.pcapng" >"$work/tshark.out" 2>&1 &
tshark_pid=$!
timeout 60 sh -c "until grep -q 'Capturing on' '$work/tshark.out'; do sleep 0.1; done" ||
  { cat "$work/tshark.out"; echo "FAIL: tshark did not start"; exit 1; }
# tftp_router: the server is off the board's subnet, in a namespace of its own ("far", at
# 198.51.100.2) behind this one, which routes between tap0 and a veth pair; the peer talks to
# the agent from there too, so that the agent's host (the loader's server) is the far one.
peer_ns=$ns
if [ "$case" = tftp_router ]; then
  far=$ns-far
  trap 'netns_end "$far"; tap_ns_cleanup' EXIT
  ip netns add "$far" || skip "cannot create a second namespace"
  in_ns ip link add veth0 type veth peer name veth1 netns "$far" || skip "cannot make a veth pair"
  in_ns ip addr add 198.51.100.1/24 dev veth0
  in_ns ip link set veth0 up
  in_ns sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$far" ip link set lo up
  ip netns exec "$far" ip addr add 198.51.100.2/24 dev veth1
  ip netns exec "$far" ip link set veth1 up
  ip netns exec "$far" ip route add default via 198.51.100.1
  peer_ns=$far
fi
in_peer() { ip netns exec "$peer_ns" "$@"; }
case $case in
  tftp* | relay*)
    command -v in.tftpd >/dev/null || skip "in.tftpd (tftpd-hpa) is missing"
    mkdir -p "$work/tftp"
    cp "$module" "$work/tftp/mod.elf"
    # tftp_space: the image a test AddressSpace asks the loader for.
    [ "$case" = tftp_space ] && cp "$module" "$work/tftp/one_space.elf"
    size=$(stat -c %s "$work/tftp/mod.elf")
    # tftp_512: the module padded to whole 512-byte blocks, so that the transfer ends with a
    # DATA of no bytes; tftp_oversized: a file one block past the 24 MB download area.
    if [ "$case" = tftp_512 ] && [ $((size % 512)) != 0 ]; then
      head -c $((512 - size % 512)) /dev/zero >>"$work/tftp/mod.elf"
    fi
    [ "$case" = tftp_oversized ] && truncate -s $((24 * 1024 * 1024 + 512)) "$work/tftp/mod.elf"
    server=192.0.2.1
    [ "$case" = tftp_router ] && server=198.51.100.2
    in_peer in.tftpd --foreground --listen --address $server:69 --secure "$work/tftp" \
      >"$work/tftpd.out" 2>&1 &
    bg_pids="$bg_pids $!"
    ;;
esac
if [ "$case" = tftp_drop_ack ]; then
  command -v nft >/dev/null || skip "nft is missing"
  # The first ACK of block 2 (opcode 4, block 2 at the UDP payload's start) is dropped: the
  # quota passes the first 32-byte datagram only.
  in_ns nft -f - <<'NFT' || skip "nft cannot load the rule"
table inet drop_ack {
  chain input {
    type filter hook input priority 0;
    udp sport 2221 @th,64,32 0x00040002 quota until 40 bytes counter drop
  }
}
NFT
fi
mkdir -p "$work/board"
# The relay row boots with interface 1 selected (boot flags 0): interface 0 is the server's.
# relay_shared keeps interface 0 the mini-stack's too (boot flags 0x10), the server at
# 192.0.2.3 and the mini-stack, once the peer has given it its own, at 192.0.2.2.
flags=0x10
[ "$case" = relay ] && flags=0
"$bootinfo" --board-dir "$work/board" --boot-flags $flags >/dev/null ||
  { echo "FAIL: board provisioning"; exit 1; }
# The router row's board knows its address, netmask and gateway from its saved settings; the
# test AddressSpace's board its address and netmask (its program asks for the load at once).
if [ "$case" = tftp_router ]; then
  "$eeprom_tool" --board-dir "$work/board" net --dhcp off --address 192.0.2.2 \
    --netmask 255.255.255.0 --gateway 192.0.2.1 >/dev/null ||
    { echo "FAIL: the board's network settings"; exit 1; }
fi
if [ "$case" = tftp_space ]; then
  "$eeprom_tool" --board-dir "$work/board" net --dhcp off --address 192.0.2.2 \
    --netmask 255.255.255.0 >/dev/null || { echo "FAIL: the board's network settings"; exit 1; }
fi
# The peer listens on the wire before the board starts (it makes peer.ready once its socket is
# bound), so that the board's first RARP request is there for it however loaded the host: the
# board sends only fifteen, and a peer that began late ran out of them.
NETBOOT_READY=$work/peer.ready in_peer /usr/bin/python3 "$here/netboot_peer.py" "$case" \
  "$work/console" "$module" "$work/board/link-password.bin" "$eeprom_tool" &
peer_pid=$!
bg_pids="$bg_pids $peer_pid"
timeout 60 sh -c "until [ -e '$work/peer.ready' ]; do kill -0 $peer_pid 2>/dev/null || exit 1
  sleep 0.1; done" || { echo "FAIL: the peer did not start listening"; exit 1; }
# The idle row runs the board on its virtual clock, so that the agent's idle limit passes while
# the board waits.
clock=real
[ "$case" = agent_idle ] && clock=virtual
in_ns "$probe_sim" --image "$image" --board-dir "$work/board" --console "file:$work/console" \
  --eth tap:tap0 --clock $clock --timeout 600 >"$work/sim.out" 2>&1 &
node_pid=$!
wait "$peer_pid"
peer=$?
rarp_requests() { tshark -r "$work/capture.pcapng" -Y "arp.opcode == 3" 2>/dev/null | wc -l; }
if [ "$case" = rarp_limit ]; then
  # The peer has shown that no sixteenth came by the board's clock; the capture, once it holds
  # the fifteen, is the second witness.
  timeout 120 sh -c "until [ \$(tshark -r '$work/capture.pcapng' -Y 'arp.opcode == 3' 2>/dev/null | wc -l) -ge 15 ]; do
    sleep 0.5; done"
fi
# The capture: stop tshark so that its file is whole, then read it.
kill "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
tshark_pid=
read_capture() { tshark -r "$work/capture.pcapng" -o ip.check_checksum:TRUE \
  -o udp.check_checksum:TRUE "$@" 2>/dev/null; }
if [ "$case" = rarp_limit ]; then
  check "exactly 15 RARP requests without a responder" [ "$(rarp_requests)" = 15 ]
  # (Their spacing is the board's own count of its ticks, checked by the peer: the host's
  # capture times stretch with the host's load.)
  check "and no address was learnt" sh -c "! grep -aqE 'IP Address\.+[0-9]' '$work/console'"
fi
case $case in
  tftp*)
    check "the capture holds the RRQ from port 2221 to 69" \
      [ "$(read_capture -Y 'tftp.opcode == 1 && udp.srcport == 2221 && udp.dstport == 69' | wc -l)" -ge 1 ]
    tid=$(read_capture -Y 'tftp.opcode == 3 && udp.dstport == 2221' -T fields -e udp.srcport | head -n 1)
    check "every DATA comes from the transfer ID and every ACK goes to it" \
      [ -n "$tid" ] && [ "$(read_capture -Y "tftp && udp.port == 2221 && !(udp.port == $tid) && tftp.opcode != 1" | wc -l)" = 0 ]
    check "the capture holds the ACKs" \
      [ "$(read_capture -Y 'tftp.opcode == 4 && udp.srcport == 2221' | wc -l)" -ge 2 ]
    ;;
esac
if [ "$case" = relay ] || [ "$case" = relay_shared ]; then
  # The server's datagrams carry a checksum; the mini-stack's never do.
  check "the agent's replies leave from the server's address" \
    [ "$(read_capture -Y '!icmp && ip.src == 192.0.2.3 && udp.srcport == 2220 && udp.checksum != 0' | wc -l)" -ge 2 ]
  check "the TFTP request and ACKs leave from the server's address" \
    [ "$(read_capture -Y 'ip.src == 192.0.2.3 && udp.srcport == 2221 && tftp.opcode == 4' | wc -l)" -ge 2 ]
fi
if [ "$case" = tftp_router ]; then
  router_mac=$(in_ns cat /sys/class/net/tap0/address)
  check "the request for the far server goes to the router's MAC" \
    [ "$(read_capture -Y "tftp.opcode == 1 && ip.dst == 198.51.100.2 && eth.dst == $router_mac" | wc -l)" -ge 1 ]
  check "a board that knows its address from its settings sends no RARP request" \
    [ "$(rarp_requests)" = 0 ]
fi
if [ "$case" = tftp_512 ]; then
  check "the file of whole blocks ends with one DATA of no bytes, acknowledged" \
    [ "$(read_capture -Y 'tftp.opcode == 3 && udp.dstport == 2221 && udp.length == 12' | wc -l)" = 1 ]
  last=$(read_capture -Y 'tftp.opcode == 3 && udp.dstport == 2221' -T fields -e tftp.block | tail -n 1)
  check "the board acknowledged the empty last block" \
    [ "$(read_capture -Y "tftp.opcode == 4 && udp.srcport == 2221 && tftp.block == $last" | wc -l)" -ge 1 ]
fi
if [ "$case" = tftp_drop_ack ]; then
  check "an ACK of block 2 was dropped and the server's retransmission acknowledged again" \
    [ "$(read_capture -Y 'tftp.opcode == 4 && tftp.block == 2' | wc -l)" -ge 2 ]
fi
bad=$(read_capture -Y "ip.checksum.status == 0 || icmp.checksum.status == 0 || udp.checksum.status == 0" | wc -l)
check "tshark finds no bad checksum" [ "$bad" = 0 ]
# (ICMP errors of Linux quote the board's datagrams: they are not the board's.)
board_udp="!icmp && ip.src == 192.0.2.2 && (udp.srcport == 2220 || udp.srcport == 2224)"
if [ "$(read_capture -Y "$board_udp" | wc -l)" != 0 ]; then
  odd=$(read_capture -Y "$board_udp && (ip.ttl != 60 || udp.checksum != 0 || frame.len % 4 != 0)" | wc -l)
  check "the board's UDP has TTL 60, checksum 0 and frames of whole words" [ "$odd" = 0 ]
fi
# NETBOOT_KEEP=DIR keeps the capture and the console for a look afterwards.
[ -n "${NETBOOT_KEEP:-}" ] && cp "$work/capture.pcapng" "$work/console" "$NETBOOT_KEEP/"
if [ $peer != 0 ] || [ $failures != 0 ]; then
  echo "--- console"; tr -d '\r' <"$work/console" | tail -40
  echo "FAIL netboot $case"
  exit 1
fi
echo "PASS netboot e2e $case"

#!/usr/bin/env bash
# The network settings' live values over the board's Ethernet: the live image (its interface 0
# at 192.0.2.10/24 via 192.0.2.1) boots with --eth tap:tap0 in a namespace of the test's own,
# Linux at 192.0.2.1 on tap0.  With DHCP on in the supervisor's record (a fresh board's
# default) the configuration server reads et0's address, netmask, gateway and MAC from the TCP/IP
# server's routing socket; the interface's settings and Linux's neighbour entry are the answer.
# With "lease" the image keeps DHCP on in its kernel too: dnsmasq in the namespace leases the
# board an address from 192.0.2.50-60 with the router 192.0.2.1, and the lease is the answer.
# Exit 77 (skipped) when the host cannot run it.
# Usage: live_e2e.sh PROBE_SIM BOOTINFO FLASH_DISK EEPROM_TOOL IMAGE WORK [lease]
set -u
probe_sim=$1 bootinfo=$2 flash_disk=$3 eeprom_tool=$4 image=$5 work=$6 mode=${7:-static}
ns=cfglive-$$
skip() { echo "SKIPPED: $*"; exit 77; }
dnsmasq_pid=
. "$(dirname "$0")/../netns_end.sh"
cleanup() {
  [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null && wait "$dnsmasq_pid" 2>/dev/null
  netns_end "$ns"
}
trap cleanup EXIT
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip ping /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
[ "$mode" = static ] || command -v dnsmasq >/dev/null || skip "no dnsmasq"
rm -rf "$work"
mkdir -p "$work"
ip netns add "$ns" 2>/dev/null || skip "cannot create a network namespace"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip tuntap add dev tap0 mode tap || skip "cannot create a tap"
in_ns sysctl -qw net.ipv6.conf.tap0.disable_ipv6=1
in_ns ip addr add 192.0.2.1/24 dev tap0
in_ns ip link set tap0 up
expected=(--expect-address 192.0.2.10)
if [ "$mode" = lease ]; then
  # Its own output goes to its log: the test's output is read for its verdict.
  # Run by ip itself (not through in_ns), so that $! is dnsmasq's own and the clean-up ends it.
  ip netns exec "$ns" dnsmasq --no-daemon --conf-file=/dev/null --user=root --port=0 --no-resolv \
    --interface=tap0 --bind-interfaces --no-ping --log-dhcp --log-facility="$work/dnsmasq.log" \
    --dhcp-range=192.0.2.50,192.0.2.60,255.255.255.0,120 --dhcp-option=3,192.0.2.1 \
    --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid" \
    </dev/null >/dev/null 2>>"$work/dnsmasq.err" &
  dnsmasq_pid=$!
  expected=(--lease-file "$work/leases")
fi
in_ns /usr/bin/python3 "$(dirname "$0")/config_rows.py" --probe-sim "$probe_sim" \
  --bootinfo "$bootinfo" --flash-disk "$flash_disk" --eeprom-tool "$eeprom_tool" \
  --image "$image" --work "$work/boards" --eth tap0 "${expected[@]}"

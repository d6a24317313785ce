#!/usr/bin/env bash
# The Ethernet test program against Linux over a TAP interface in a namespace of the test's own:
# tap0 carries no address and no IPv6, so that every frame on it is the test's and Linux's
# counters can be set beside the device's.  Exit 77 (skipped) when the host cannot run it.
# Usage: eth_tap_e2e.sh DRIVER_DIR PROBE_SIM BOOTINFO IMAGE HOOK_IMAGE
set -u
here=$(dirname "$0")
ns=eth-e2e-$$
. "$here/../tcpip/tap_ns.sh"
for t in tshark timeout /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
ip netns add "$ns" 2>/dev/null || skip "cannot create a network namespace"
in_ns ip link set lo up
in_ns ip tuntap add dev tap0 mode tap || skip "cannot create a tap"
in_ns sysctl -qw net.ipv6.conf.tap0.disable_ipv6=1
in_ns ip link set tap0 up
in_ns /usr/bin/python3 "$here/eth_tap.py" --driver "$1" --probe-sim "$2" --bootinfo "$3" \
  --image "$4" --hook-image "$5" --tap tap0 --work "$work"

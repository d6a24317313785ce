#!/usr/bin/env bash
# A peer whose window stays at 300 bytes (scapy, from an address of the tap whose own resets
# nftables drops): after one full segment the node's source service may send only what its
# persist timer allows, 300 bytes at a time, and the transfer must still complete with every
# segment within the window.  Bounded in time and traffic; the namespace is the test's own and
# goes when it ends.  Exit 77 (skipped) when the host cannot run it.  The target is the TAP
# node or the firmware's command service (tap_ns.sh).
# usage: tcp_window_e2e.sh node NODE INJECT
#        tcp_window_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE INJECT
set -u
ns=tcpip-window-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
tap_ns_target "$@"
shift $target_args
inject=$1
for t in nft timeout /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
SMALL_PEER=192.0.2.77 total=3000
tap_ns_start
# Linux answers ARP for the scapy peer's address and would reset what the node sends it.
in_ns ip addr add $SMALL_PEER/32 dev tap0
in_ns nft -f - <<NFT || skip "nftables cannot drop Linux's resets"
table inet tcpip_window {
  chain out { type filter hook output priority 0; ip saddr $SMALL_PEER tcp flags rst drop; }
}
NFT
node "tcp-source 21 $total" "tcp-source 21 open"
out=$(in_ns timeout 60 /usr/bin/python3 "$inject" tap0 $NODE $SMALL_PEER $NODE_MAC "$PEER_MAC" 21 $total 50 2>&1)
echo "$out"
line=$(grep "^received" <<<"$out")
check "the transfer through a 300-byte window completes with the FIN" grep -q "FIN 1" <<<"$line"
check "all $total bytes arrived in order" test "$(awk '{print $2}' <<<"$line")" = "$total"
largest=$(awk -F'closed: ' '{split($2, a, ","); print a[1] + 0}' <<<"$line")
check "no segment after the window closed went beyond its 300 bytes ($largest)" test "$largest" -le 300 -a "$largest" -gt 0
check "the rest went in pieces the window allowed" test "$(awk '{print $5}' <<<"$line")" -ge 7
node_wait "tcp-source 21 done" 20
check "the node's source service finished" grep -aq "tcp-source 21 done" "$work/node.out"
tap_ns_stop
[ $failures = 0 ] || { echo "--- node"; tail -20 "$work/node.out"; tail -20 "$work/node.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

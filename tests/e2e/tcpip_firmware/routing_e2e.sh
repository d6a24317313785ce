#!/usr/bin/env bash
# The server's routing messages on the board, from the command service's routing socket
# ("rtm"), built and decoded by rtnl.py from their layout: link, address and route dumps read
# 8192 and 1024 bytes at a time (the supervisor's reads) against the stored settings
# (192.0.2.10/24 via 192.0.2.1 on et0); a get request without the root flag refused (-22); a
# new route acknowledged with a 36-byte message, and found in the next dump; a reject route
# (type 7) without a gateway taken, and refused with prefix 0 (-22); the interface's own
# network route not deleted (it is not static); attributes of lengths 0 and 3 and one past the
# message refused (-22) with the server serving on.  Bounded by what the board does; the
# namespace is the test's own.  Exit 77 (skipped) when the host cannot run it.
# usage: routing_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE
set -u
ns=tcpfw-rtm-$$
here=$(dirname "$0")
. "$here/../tcpip/tap_ns.sh"
tap_ns_target "$@"
for t in ping timeout /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
tap_ns_start
rtnl() { /usr/bin/python3 "$here/rtnl.py" "$@"; }
exchanges=0
# ask <read size> <request...>: one exchange; its decoded answers in $work/answer.
ask() {
  local size=$1
  shift
  exchanges=$((exchanges + 1))
  node "rtm $size $(rtnl build "$@")" "^rtm $exchanges end" 30 || echo "note: exchange $exchanges had no end"
  rtnl decode "$work/node.out" $exchanges >"$work/answer"
}
has() { grep -qx -- "$1" "$work/answer"; }
# dump <read size> <kind>: a dump; the end record closes it.
for size in 8192 1024; do
  ask $size links
  cp "$work/answer" "$work/links.$size"
  check "$size: the link dump names et0 with its MAC, MTU 1500 and its driver" \
    grep -qE "^link [0-9]+ et0 $NODE_MAC 1500 StandardIODevice$" "$work/answer"
  check "$size: the link dump ends with its end record" has "done 20736"
  ask $size addresses
  check "$size: the address dump holds et0's 192.0.2.10/24 in a 68-byte record" \
    grep -qE "^address [0-9]+ 24 192.0.2.10 192.0.2.10 192.0.2.255 et0 68$" "$work/answer"
  ask $size routes
  cp "$work/answer" "$work/routes.$size"
  check "$size: the route dump holds the default route via 192.0.2.1" \
    grep -qE "^route 0.0.0.0/0 192.0.2.1 [0-9]+ 1 0$" "$work/answer"
  check "$size: and et0's network route" grep -qE "^route 192.0.2.0/24 - [0-9]+ 1 253$" "$work/answer"
done
check "both read sizes give the same link records" cmp -s <(grep -v '^datagram' "$work/links.8192") \
  <(grep -v '^datagram' "$work/links.1024")

ask 8192 links noroot
check "get links without the root flag: an error of -22 in 36 bytes" grep -qE "^error -22 36 " "$work/answer"
ask 8192 route 198.51.100.0/24 192.0.2.11
check "a new route is acknowledged with a 36-byte message of error 0" grep -qE "^error 0 36 " "$work/answer"
ask 8192 routes
check "the next dump holds it" grep -qE "^route 198.51.100.0/24 192.0.2.11 [0-9]+ 1 253$" "$work/answer"
ask 8192 route 203.0.113.0/24 7
check "a reject route (type 7) without a gateway is acknowledged" grep -qE "^error 0 36 " "$work/answer"
ask 8192 routes
check "the dump holds it as a reject route" grep -qE "^route 203.0.113.0/24 [-0-9.]+ [0-9]+ 8 " "$work/answer"
ask 8192 route 0.0.0.0/0 7
check "the same with prefix 0 is refused (-22)" grep -qE "^error -22 36 " "$work/answer"
ask 8192 delroute 192.0.2.0/24
check "et0's own network route is not deleted (it is not static)" grep -qE "^error -[0-9]+ 36 " "$work/answer"
check "and it is refused as no static route of that kind (-1)" grep -qE "^error -1 36 " "$work/answer"
for length in 0 3 100; do
  ask 8192 attribute $length
  check "an attribute of length $length is refused (-22)" grep -qE "^error -22 36 " "$work/answer"
done
ask 8192 links
check "the server serves on: a link dump" grep -qE "^link [0-9]+ et0 " "$work/answer"
check "and the board answers pings" sh -c "ip netns exec $ns ping -c 2 -W 5 $NODE >/dev/null"
tap_ns_stop
[ $failures = 0 ] || { echo "--- answers"; cat "$work/answer"; grep -a "^rtm" "$work/node.out" | head -40; }
echo "$failures failure(s)"
[ $failures = 0 ]

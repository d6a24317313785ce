#!/usr/bin/env bash
# The TCP/IP server over the board's Ethernet, answered by Linux: a board whose interface 0
# holds 192.0.2.10/24 via 192.0.2.1 boots with --eth tap:tap0 in a namespace of the test's own
# (Linux at 192.0.2.1 on tap0).  Ping must be answered: single echoes, full-size frames and
# datagrams fragmented both ways (reassembled by the stack, its replies fragmented).  Each ping
# waits for its reply before the next goes (adaptive), so a slow host slows the run and loses
# nothing.  Then TCP through the stream services of the supervisor's place: socat moves 64 MiB
# to the discard service (its byte count and CRC-32 against the file's) and 64 MiB from the
# source service (its SHA-256 against the pattern's).  Every wait is bounded by what the board
# or a tool does; the ctest time-out is the only clock.  Exit 77 (skipped) when the host cannot
# run it.  SIZE (bytes, default 64 MiB) sets the transfer to the discard service.
# With "static" (the default) the image's kernel stores the address and the server's
# descriptor 3, on the console, must name the driver and its device; with "dhcp" the board
# keeps its own stored settings (DHCP on) and dnsmasq on tap0 leases it 192.0.2.10.  With
# "hand_over" (the hand-over image, static settings) the stream services' space connects to
# Linux on port 7100 and hands the connection to a child through the child's descriptor
# record; Linux must read the line the child writes on its standard output, and the run ends.
# Usage: wire_e2e.sh PROBE_SIM BOOTINFO IMAGE [static|dhcp|hand_over]
set -u
probe_sim=$1 bootinfo=$2 image=$3 mode=${4:-static}
ns=tcpfw-e2e-$$
here=$(dirname "$0")
. "$here/../tcpip/tap_ns.sh"
PEER=192.0.2.1  # the stored settings' gateway
size=${SIZE:-67108864}
source_bytes=67108864  # what the source service sends (stream_service.cpp)
tools="ping timeout ip socat sha256sum arping /usr/bin/python3"
[ "$mode" = dhcp ] && tools="$tools dnsmasq"
for t in $tools; do command -v "$t" >/dev/null || skip "$t is missing"; done
tap_ns_make
in_ns sysctl -qw net.ipv6.conf.tap0.disable_ipv6=1
if [ "$mode" = dhcp ]; then
  ip netns exec "$ns" dnsmasq --no-daemon --conf-file=/dev/null --user=root --port=0 --no-resolv \
    --interface=tap0 --bind-interfaces --no-ping --dhcp-range=192.0.2.10,192.0.2.10,255.255.255.0,600 \
    --dhcp-option=3,192.0.2.1 --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid" \
    --log-facility="$work/dnsmasq.log" --log-dhcp 2>"$work/dnsmasq.err" &
  bg_pids="$bg_pids $!"
fi
if [ "$mode" = hand_over ]; then
  ip netns exec "$ns" timeout 300 socat -u TCP-LISTEN:7100,bind=192.0.2.1,reuseaddr \
    CREATE:"$work/child.got" 2>"$work/child.err" &
  listener=$!
  bg_pids="$bg_pids $listener"
fi
tap_ns_board "$probe_sim" "$bootinfo" "$image"
sim_pid=$node_pid
answered=0
for _ in $(seq 1 120); do
  if in_ns ping -c 1 -W 1 192.0.2.10 >/dev/null 2>&1; then answered=1; break; fi
done
check "the interface answers its first echo" [ $answered = 1 ]
if [ "$mode" = hand_over ]; then
  # The child's close ends the connection: the listener's copy ends with it (bounded by its
  # time-out).
  wait "$listener"
  check "Linux read the child's line from the handed socket" \
    test "$(cat "$work/child.got" 2>/dev/null)" = "written by the child on its inherited socket"
  for line in "hand-over: socket exported, record registered (0)" "hand-over: the child started (0)" \
              "hand-over child: wrote 45 of 45 bytes"; do
    # The console may show a line after Linux has read the child's: bounded by the board.
    check "the console says '$line'" timeout 60 sh -c \
      "until tr -d '\r' <'$work/console' | grep -qxF '$line'; do sleep 0.2; done"
  done
  if [ $failures = 0 ]; then echo "PASS tcpip_firmware wire $mode"; else cat "$work/console"; echo "FAIL ($failures)"; fi
  exit 0
fi
if [ "$mode" = dhcp ]; then
  check "dnsmasq leased 192.0.2.10 to the board" grep -q " 192.0.2.10 qrvprobe" "$work/leases"
else
  # The server's descriptor 3 on the console: the driver, its device and the bus.
  for line in "Driver: StandardIODevice" " Device:   ppc440_ethernet  Bus: IODevice  Number: 0"; do
    check "descriptor 3 shows '$line'" sh -c "tr -d '\r' <'$work/console' | grep -qxF '$line'"
  done
fi
pings() {  # pings <count> <size>: every echo answered, one at a time
  in_ns ping -A -q -c "$1" -s "$2" -W 5 192.0.2.10 >"$work/ping.out" 2>&1
  local status=$?
  grep -q " $1 received, 0% packet loss" "$work/ping.out" ||
    { echo "ping exit $status, $(wc -c <"$work/ping.out") bytes:"; cat "$work/ping.out"; return 1; }
}
check "5 echoes of 56 bytes" pings 5 56
check "300 echoes of 1472 bytes (full frames)" pings 300 1472
check "50 echoes of 4000 bytes (fragmented both ways)" pings 50 4000
check "the board's address was learnt by ARP" \
  sh -c "ip netns exec $ns ip neigh show 192.0.2.10 | grep -q lladdr"
# A reply is what counts: the kernel's network-boot stack may answer for record 0's address
# beside the server.
check "arping answered" sh -c "ip netns exec $ns timeout 20 arping -c 2 -w 10 -I tap0 192.0.2.10 |
  grep -q 'reply from 192.0.2.10 '"
# TCP: Linux to the discard service, and the source service to Linux.
head -c "$size" /dev/urandom >"$work/data"
want_crc=$(/usr/bin/python3 -c "import sys, zlib; print('%08x' % (zlib.crc32(open(sys.argv[1], 'rb').read()) & 0xffffffff))" "$work/data")
console_line() {  # console_line <pattern>: waits for the console's first line matching pattern
  timeout 600 sh -c "until grep -aq '$1' '$work/console'; do kill -0 $sim_pid 2>/dev/null || exit 1; sleep 0.2; done" &&
    grep -a "$1" "$work/console" | head -n 1 | tr -d '\r'
}
console_line "tcp service 19 open" >/dev/null
in_ns socat -u FILE:"$work/data" TCP:192.0.2.10:9 2>"$work/socat.err"
line=$(console_line "tcp-discard 9 done")
check "Linux sends $size bytes to the discard service, CRC-32 agrees" \
  test "$line" = "tcp-discard 9 done received $size crc32 $want_crc"
in_ns socat -u TCP:192.0.2.10:19 CREATE:"$work/got" 2>>"$work/socat.err"
want_sha=$(/usr/bin/python3 "$here/source_pattern.py" $source_bytes | sha256sum | cut -d' ' -f1)
got_sha=$(sha256sum <"$work/got" | cut -d' ' -f1)
check "the source service sends $source_bytes bytes to Linux, SHA-256 agrees" \
  test "$(stat -c %s "$work/got") $got_sha" = "$source_bytes $want_sha"
check "the source service says it sent them all" \
  test "$(console_line 'tcp-source 19 done')" = "tcp-source 19 done sent $source_bytes"
console_line "tcp service 7 open" >/dev/null
check "the echo service sends back 4 MiB" \
  test "$(in_ns timeout 300 /usr/bin/python3 "$here/../tcpip/tcp_echo_check.py" 192.0.2.10 7 4194304)" = "echo ok 4194304"
check "the echo service says so" test "$(console_line 'tcp-echo 7 done')" = "tcp-echo 7 done echoed 4194304"
# iperf3 to the board's responder and back (-R), each a few seconds of the client's clock.
if command -v iperf3 >/dev/null; then
  console_line "tcp service 5201 open" >/dev/null
  for way in normal reverse; do
    flag=; [ $way = reverse ] && flag=-R
    in_ns timeout 120 iperf3 -c 192.0.2.10 -t 3 $flag >"$work/iperf.txt" 2>&1
    check "iperf3 ${flag:--} finishes" grep -q "iperf Done" "$work/iperf.txt"
    grep -a "receiver" "$work/iperf.txt" | tail -1
    check "the responder counted its $way run" test -n "$(console_line "iperf3 done $way bytes [1-9]")"
  done
else
  echo "note: iperf3 is missing, its checks are left out"
fi
# The service's AddressSpace ends while Linux is still sending to the discard service: the
# connection is reset on Linux's side (its sends fail), bounded by the tool's time-out.
console_line "tcp service 13 open" >/dev/null
reset=$(in_ns timeout 120 /usr/bin/python3 -c '
import socket
s = socket.create_connection(("192.0.2.10", 9), timeout=60)
chunk, sent = bytes(65536), 0
try:
    while True:
        sent += s.send(chunk)
        if sent >= 1 << 20 and sent - len(chunk) < 1 << 20:
            socket.create_connection(("192.0.2.10", 13), timeout=60).close()
except (ConnectionResetError, BrokenPipeError) as e:
    print("reset", type(e).__name__, sent)
except OSError as e:
    print("no reset:", type(e).__name__, e, sent)
' 2>"$work/reset.err")
check "the service space's end resets Linux's connection ($reset)" test "${reset%% *}" = reset
check "the service said its space ended" test "$(console_line 'space end')" = "space end"
grep -q "Device failed to initialize\|Failed to initialize interface" "$work/console" &&
  { echo "FAIL: the console reports an interface that did not start"; failures=$((failures + 1)); }
if [ $failures = 0 ]; then echo "PASS tcpip_firmware wire $mode"; else cat "$work/console"; echo "FAIL ($failures)"; fi

#!/usr/bin/env bash
# TCP between the stream services of the target (the TAP node or the firmware's command
# service: tap_ns.sh) and Linux's stack: bulk data each way over
# connections opened from Linux and from the node, with SHA-256 digests compared at both ends,
# and iperf3 (-n, normal and reverse, and four parallel streams) against the node's responder,
# without loss and with 1 % of TCP segments dropped in each direction by nftables in the
# namespace (those drops are of Linux's own output and input, which Linux retries itself: no
# gap reaches the node from them, so they show Linux's retries, not the node's recovery; the
# impaired wire of tcp_loss_e2e.sh is the run that loses on the way); the options Linux agreed (ss -tin); and a capture with no malformed segment or bad
# checksum.  Every tool is bounded in time; the namespace goes when the test ends.  Exit 77
# (skipped) when the host cannot run it.  SIZE (bytes, default 64 MiB) sets each transfer.
# usage: tcp_e2e.sh node NODE | tcp_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE
set -u
ns=tcpip-tcp-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
tap_ns_target "$@"
for t in socat tshark ss nft timeout sha256sum; do command -v "$t" >/dev/null || skip "$t is missing"; done
size=${SIZE:-67108864}
limit=${LIMIT:-240}  # seconds for one transfer
tap_ns_start

# Started directly (not through the in_ns function) so that the interrupt reaches tshark.
ip netns exec "$ns" timeout 900 tshark -n -i tap0 -s 128 -a packets:40000 -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

head -c "$size" /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)

node "tcp-discard 9" "tcp-discard 9 open"
node "tcp-source 19 $size" "tcp-source 19 open"
node "tcp-echo 7" "tcp-echo 7 open"
# What Linux sends to the echo service comes back whole and in order.
check "the echo service sends back 4 MiB" \
  test "$(in_ns timeout 300 /usr/bin/python3 "$here/tcp_echo_check.py" $NODE 7 4194304)" = "echo ok 4194304"
have_iperf=$(command -v iperf3)
[ -n "$have_iperf" ] && node "iperf3-server" "iperf3-server 5201 open"
[ -n "$have_iperf" ] || echo "note: iperf3 is missing, its checks are left out"

# digest_of <pattern>: the received or sent digest of the node's last line matching pattern.
node_line() { grep -a "$1" "$work/node.out" | tail -n 1; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit }}'; }

run_round() {  # run_round <label>
  local label=$1 n before line got
  # Linux to the node's discard service.
  n=$(grep -ac "tcp-discard 9 done" "$work/node.out")
  in_ns timeout "$limit" socat -u FILE:"$work/data" TCP:$NODE:9 2>"$work/socat.err"
  timeout "$limit" sh -c "until [ \$(grep -ac 'tcp-discard 9 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  line=$(node_line "tcp-discard 9 done")
  check "$label: Linux sends $size bytes to the node, digests agree" \
    test "$(field received <<<"$line") $(field sha256 <<<"$line")" = "$size $data_sha"
  # The node's source service to Linux.
  in_ns timeout "$limit" socat -u TCP:$NODE:19 CREATE:"$work/got" 2>>"$work/socat.err"
  n=$(grep -ac "tcp-source 19 done" "$work/node.out")
  timeout 20 sh -c "until [ \$(grep -ac 'tcp-source 19 done' '$work/node.out') -ge 1 ]; do sleep 0.1; done"
  line=$(node_line "tcp-source 19 done")
  got=$(sha256sum <"$work/got" | cut -d' ' -f1)
  check "$label: the node sends $size bytes to Linux, digests agree" \
    test "$(stat -c %s "$work/got") $got" = "$size $(awk '{print $NF}' <<<"$line")"
  # A connection the node opens to a Linux listener.
  in_ns timeout "$limit" socat -u TCP-LISTEN:7000,reuseaddr CREATE:"$work/got2" 2>>"$work/socat.err" &
  local listener=$!
  sleep 0.3
  n=$(grep -ac "tcp-connect $PEER 7000 done" "$work/node.out")
  node "tcp-connect $PEER 7000 $size" "tcp-connect started"
  wait $listener
  timeout 20 sh -c "until [ \$(grep -ac 'tcp-connect $PEER 7000 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  line=$(node_line "tcp-connect $PEER 7000 done")
  got=$(sha256sum <"$work/got2" | cut -d' ' -f1)
  check "$label: the node's own connection carries $size bytes, digests agree" \
    test "$(stat -c %s "$work/got2") $got" = "$size $(awk '{print $NF}' <<<"$line")"
  rm -f "$work/got" "$work/got2"
  # iperf3 against the node's responder, both ways.
  if [ -n "$have_iperf" ]; then
    in_ns timeout "$limit" iperf3 -c $NODE -n "$size" >"$work/iperf.txt" 2>&1
    check "$label: iperf3 -n $size to the node completes" grep -q "iperf Done" "$work/iperf.txt"
    in_ns timeout "$limit" iperf3 -c $NODE -n "$size" -R >"$work/iperf.txt" 2>&1
    check "$label: iperf3 -n $size -R from the node completes" grep -q "iperf Done" "$work/iperf.txt"
    # Four parallel streams: the node reports each stream's bytes, so that the client's receiver
    # sum is theirs, and the node's own line gives the same sum.  (What was still on its way
    # when the client ended the test is counted by neither.)
    n=$(grep -ac "iperf3 done normal" "$work/node.out")
    in_ns timeout "$limit" iperf3 -c $NODE -n "$size" -P 4 -J >"$work/iperf.json" 2>&1
    timeout 20 sh -c "until [ \$(grep -ac 'iperf3 done normal' '$work/node.out') -gt $n ]; do sleep 0.1; done"
    check "$label: iperf3 -P 4 to the node reports the bytes of all 4 streams and their sum" \
      python3 -c 'import json, sys
end = json.load(open(sys.argv[1]))["end"]
got = [s["receiver"]["bytes"] for s in end["streams"]]
sys.exit(0 if len(got) == 4 and min(got) > 0 and end["sum_received"]["bytes"] == sum(got)
         and int(sys.argv[2]) == sum(got) else 1)' "$work/iperf.json" \
      "$(node_line "iperf3 done normal" | field bytes)"
  fi
}

# What Linux agreed with the node, seen on a connection while it carries data.
in_ns timeout 2 socat -u /dev/zero TCP:$NODE:9 2>/dev/null &
bg=$!
bg_pids="$bg"
sleep 0.5
info=$(in_ns ss -tin dst $NODE 2>/dev/null)
echo "$info" >"$work/ss.txt"
wait $bg 2>/dev/null
bg_pids=
check "ss -tin shows the agreed MSS" grep -q "mss:1448" <<<"$info"
check "ss -tin shows window scaling both ways" grep -q "wscale:[0-9]*,[0-9]*" <<<"$info"
node_wait "tcp-discard 9 done" 30

run_round "no loss"

in_ns nft add table inet tcploss
in_ns nft add chain inet tcploss input '{ type filter hook input priority 0; }'
in_ns nft add chain inet tcploss output '{ type filter hook output priority 0; }'
in_ns nft add rule inet tcploss input meta l4proto tcp numgen random mod 100 '<' 1 drop
in_ns nft add rule inet tcploss output meta l4proto tcp numgen random mod 100 '<' 1 drop
run_round "1 % loss"
in_ns nft delete table inet tcploss

tap_ns_stop
# The capture is read only once it is whole: interrupted, tshark has its capture process close
# the file and says what it captured and what the kernel dropped, and only then exits.
kill -INT "$tshark_pid" 2>/dev/null; wait "$tshark_pid" 2>/dev/null; tshark_pid=
# Frames the capture dropped under load are missing from it, not bad: said, never counted.
grep -a "packets\? dropped\|packets captured" "$work/tshark.err" | sed 's/^/note: capture: /'
# Each bad frame is listed with its source and the protocols it was read as, so that a failure
# says whether the node, Linux or a payload's dissector gave it.
tshark -n -r "$work/cap.pcapng" -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE \
  -T fields -e frame.number -e ip.src -e frame.protocols \
  -e tcp.checksum.status -e ip.checksum.status \
  -Y "_ws.malformed || tcp.checksum.status == 0 || ip.checksum.status == 0" \
  >"$work/bad.txt" 2>"$work/read.err"
read_status=$?
check "the capture reads to its end" test "$read_status" = 0
bad=$(wc -l <"$work/bad.txt")
check "tshark finds no malformed segment or bad checksum" test "$bad" = 0
[ "$read_status" = 0 ] || grep -v "^Running as user" "$work/read.err" | head -5
[ "$bad" = 0 ] || { echo "--- frame, source, protocols, TCP and IP checksum status"; head -20 "$work/bad.txt"; }
for side in "$NODE" "$PEER"; do
  syns=$(tshark -n -r "$work/cap.pcapng" -Y "tcp.flags.syn == 1 && ip.src == $side && tcp.options.sack_perm && tcp.options.timestamp.tsval && tcp.options.wscale.shift" 2>/dev/null | wc -l)
  check "SYNs from $side offer SACK, timestamps and window scaling" test "$syns" -gt 0
done
[ $failures = 0 ] || { echo "--- ss -tin"; cat "$work/ss.txt"; echo "--- $target"; tail -20 "$work/node.out"; tail -20 "$work/node.err" 2>/dev/null; }
echo "$failures failure(s)"
[ $failures = 0 ]

#!/usr/bin/env bash
# Spoofed input against a live TCP connection: Linux sends a file to the node's discard service
# over socat, pausing halfway; while it waits, scapy sends a reset inside the window but not at
# its left edge, a SYN inside the window, a "land" SYN from the node's own address and port,
# and five stray first fragments.  The node must answer the reset and the SYN with challenge
# ACKs and keep the connection (the digests of both halves agree at both ends, no reset either
# way), drop the land SYN as a datagram from its own address (counted, unanswered), and give up
# a stray fragment's record for a newcomer, so that a fragmented ping from Linux is still
# answered.  Bounded in time and traffic; the namespace is the test's own and goes when it
# ends.  Exit 77 (skipped) when the host cannot run it.  The target is the TAP node or the
# firmware's command service (tap_ns.sh); on the firmware the stack's counters are not there,
# and the capture shows the challenge ACKs and the land SYN left unanswered.
# usage: tcp_hostile_e2e.sh node NODE INJECT
#        tcp_hostile_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE INJECT
set -u
ns=tcpip-hostile-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
tap_ns_target "$@"
shift $target_args
inject=$1
for t in socat tshark timeout sha256sum dd ping /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
half=$((512 * 1024))
tap_ns_start

# Started without the shell function so that its pid is timeout's, which passes the INT of the
# end of the test on to tshark.
ip netns exec "$ns" timeout 90 tshark -n -i tap0 -s 128 -f "tcp or icmp" -a duration:80 -a packets:20000 \
  -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

head -c $((2 * half)) /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
node "tcp-discard 9" "tcp-discard 9 open"

# counter <command> <name>: the node's counter of that name in the answer to the command, now.
counter() {
  local from
  from=$(($(wc -l <"$work/node.out") + 1))
  node "$1" "^end" >/dev/null
  tail -n +$from "$work/node.out" | awk -v k="$2" '$1 == k {v = $2} END {print v + 0}'
}
if on_node; then
  before_challenges=$(counter tcp-counts tcp_challenge_acks)
  before_resets=$(counter tcp-counts tcp_resets_sent)
  before_dropped=$(counter tcp-counts tcp_established_resets)
  before_own=$(counter counters own_source)
  before_evicted=$(counter counters reassembly_evicted)
fi

ip netns exec "$ns" timeout 60 /usr/bin/python3 "$inject" tap0 $NODE $PEER $NODE_MAC "$PEER_MAC" 9 $half 30 hostile \
  >"$work/inject.out" 2>&1 &
inject_pid=$!
bg_pids="$inject_pid"
timeout 20 sh -c "until grep -q sniffing '$work/inject.out'; do sleep 0.05; done" ||
  { cat "$work/inject.out"; echo "FAIL: the injector did not start"; exit 1; }

# The sender: the first half, then (once the hostile frames are in) the second.
{
  dd if="$work/data" bs=$half count=1 status=none
  timeout 60 sh -c "until [ -e '$work/go' ]; do sleep 0.05; done"
  dd if="$work/data" bs=$half skip=1 count=1 status=none
} | ip netns exec "$ns" timeout 90 socat -u - TCP:$NODE:9 2>"$work/socat.err" &
sender_pid=$!
bg_pids="$inject_pid $sender_pid"

wait "$inject_pid"
inject_rc=$?
cat "$work/inject.out"
check "the hostile frames went in halfway through the connection" test "$inject_rc" = 0
check "all 8 were sent" grep -qx "injected 8" "$work/inject.out"

# wait_counter <command> <name> <value>: asks until the counter has reached the value (the
# node takes the frames in at its own pace); the bound only catches a node that never does.
wait_counter() {
  local end=$((SECONDS + 20))
  until [ "$(counter "$1" "$2")" -ge "$3" ]; do [ $SECONDS -lt $end ] || return 1; done
}
# The reset and the SYN are answered with challenge ACKs, the connection stays.
if on_node; then
  wait_counter tcp-counts tcp_challenge_acks $((before_challenges + 2))
  wait_counter counters own_source $((before_own + 1))
  check "the reset and the SYN in the window were answered with 2 challenge ACKs" \
    test $(($(counter tcp-counts tcp_challenge_acks) - before_challenges)) = 2
  check "the connection was not reset" test $(($(counter tcp-counts tcp_established_resets) - before_dropped)) = 0
  check "the land SYN was dropped as a datagram from our own address" \
    test $(($(counter counters own_source) - before_own)) = 1
fi
# Five stray first fragments hold the five records; a datagram that needs one takes the oldest.
ping_out=$(in_ns timeout 10 ping -c 1 -W 5 -s 3000 $NODE 2>&1)
check "a fragmented ping is answered while stray fragments hold every record" grep -q " 0% packet loss" <<<"$ping_out"
on_node && check "a stray fragment's record was given up for it" \
  test $(($(counter counters reassembly_evicted) - before_evicted)) -ge 1

touch "$work/go"
wait "$sender_pid"
sender_rc=$?
bg_pids=
check "socat sent the whole file" test "$sender_rc" = 0
node_wait "tcp-discard 9 done" 30
line=$(grep -a "tcp-discard 9 done" "$work/node.out" | tail -n 1)
check "the node received the stream as sent (digests agree)" \
  test "$(awk '{print $5, $7}' <<<"$line")" = "$((2 * half)) $data_sha"
on_node && check "the node sent no reset" test $(($(counter tcp-counts tcp_resets_sent) - before_resets)) = 0

tap_ns_stop
kill -INT "$tshark_pid" 2>/dev/null
wait "$tshark_pid" 2>/dev/null
tshark_pid=
count() {
  local out
  out=$(tshark -n -r "$work/cap.pcapng" -Y "$1" 2>"$work/filter.err") ||
    { echo "tshark rejected: $1: $(cat "$work/filter.err")" >&2; echo 99999; return; }
  [ -z "$out" ] && echo 0 || wc -l <<<"$out"
}
check "tshark sees no reset from the node" test "$(count "ip.src == $NODE && tcp.flags.reset == 1")" = 0
check "tshark sees the land SYN go in and nothing from the node to its own address" \
  test "$(count "ip.src == $NODE && ip.dst == $NODE && eth.src != $NODE_MAC") $(count "eth.src == $NODE_MAC && ip.dst == $NODE")" = "1 0"
# The node's segments of the connection after the injected reset (Linux sends none) and before
# Linux's data goes on: the answers to the reset and to the SYN, bare ACKs where the stream
# stands.
challenges=$(tshark -n -r "$work/cap.pcapng" -Y "tcp.port == 9" -T fields -e ip.src -e tcp.flags.reset \
  -e tcp.len -e tcp.flags.syn 2>/dev/null | awk -v node=$NODE -v peer=$PEER '
  $1 == peer && ($2 == 1 || $2 == "True") { after = 1; next }
  after && $1 == peer && $3 > 0 { exit }
  after && $1 == node && $3 == 0 && ($4 == 0 || $4 == "False") { n++ }
  END { print n + 0 }')
check "tshark sees the reset and the SYN answered with 2 challenge ACKs ($challenges)" test "$challenges" = 2
[ $failures = 0 ] || { echo "--- $target"; tail -20 "$work/node.out"; tail -20 "$work/node.err" 2>/dev/null; echo "--- socat"; cat "$work/socat.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

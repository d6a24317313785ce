#!/usr/bin/env bash
# Bad segments into a live TCP connection: Linux sends a file to the node's discard service
# over socat, pausing halfway; while it waits, scapy sends segments with the connection's own
# addresses, ports and current sequence numbers whose options or header length do not fit,
# with SYN and FIN, or with a wrong checksum (a bare ACK and 1000 bytes of data).  The node
# must count each in its TCP counters, take none into the stream (the digests of both halves
# agree at both ends) and answer none with a reset (tshark).  Bounded in time and traffic; the namespace is the test's
# own and goes when it ends.  Exit 77 (skipped) when the host cannot run it.  The target is
# the TAP node or the firmware's command service (tap_ns.sh); the counters are the node's.
# usage: tcp_bad_e2e.sh node NODE INJECT | tcp_bad_e2e.sh firmware PROBE_SIM BOOTINFO IMAGE INJECT
set -u
ns=tcpip-tcpbad-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
tap_ns_target "$@"
shift $target_args
inject=$1
for t in socat tshark timeout sha256sum dd /usr/bin/python3; do command -v "$t" >/dev/null || skip "$t is missing"; done
/usr/bin/python3 -c "import scapy" 2>/dev/null || skip "python3-scapy is missing"
half=$((512 * 1024))
tap_ns_start

# Started without the shell function so that its pid is timeout's, which passes the INT of the
# end of the test on to tshark.
ip netns exec "$ns" timeout 90 tshark -n -i tap0 -s 1600 -f "tcp" -a duration:80 -a packets:20000 \
  -w "$work/cap.pcapng" 2>"$work/tshark.err" &
tshark_pid=$!
timeout 20 sh -c "until grep -q 'Capturing on' '$work/tshark.err'; do sleep 0.05; done" || echo "note: tshark did not report its start"

head -c $((2 * half)) /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
node "tcp-discard 9" "tcp-discard 9 open"

# counter <name>: the node's TCP counter of that name, read now.
counter() {
  local from
  from=$(($(wc -l <"$work/node.out") + 1))
  node "tcp-counts" "^end" >/dev/null
  tail -n +$from "$work/node.out" | awk -v k="$1" '$1 == k {v = $2} END {print v + 0}'
}
if on_node; then
  before_options=$(counter tcp_bad_options)
  before_segments=$(counter tcp_bad_segments)
  before_sums=$(counter tcp_bad_checksums)
  before_resets=$(counter tcp_resets_sent)
fi

# The injector and socat run without the shell function, so that their pids are timeout's and
# the clean-up's signal reaches them.
ip netns exec "$ns" timeout 60 /usr/bin/python3 "$inject" tap0 $NODE $PEER $NODE_MAC "$PEER_MAC" 9 $half 30 \
  >"$work/inject.out" 2>&1 &
inject_pid=$!
bg_pids="$inject_pid"
timeout 20 sh -c "until grep -q sniffing '$work/inject.out'; do sleep 0.05; done" ||
  { cat "$work/inject.out"; echo "FAIL: the injector did not start"; exit 1; }

# The sender: the first half, then (once the bad segments are in) the second.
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
check "the bad segments went in halfway through the connection" test "$inject_rc" = 0
check "all 13 were sent" grep -qx "injected 13" "$work/inject.out"

# Each was counted where it belongs, and none was answered with a reset.
if on_node; then
  check "7 bad option lengths counted" test $(($(counter tcp_bad_options) - before_options)) = 7
  check "2 bad header lengths and 2 segments with SYN and FIN counted as bad" \
    test $(($(counter tcp_bad_segments) - before_segments)) = 4
  check "2 wrong checksums counted" test $(($(counter tcp_bad_checksums) - before_sums)) = 2
fi

touch "$work/go"
wait "$sender_pid"
sender_rc=$?
bg_pids=
check "socat sent the whole file" test "$sender_rc" = 0
node_wait "tcp-discard 9 done" 30
line=$(grep -a "tcp-discard 9 done" "$work/node.out" | tail -n 1)
check "the node received the stream as sent (digests agree)" \
  test "$(awk '{print $5, $7}' <<<"$line")" = "$((2 * half)) $data_sha"
on_node && check "the node sent no reset" test $(($(counter tcp_resets_sent) - before_resets)) = 0

tap_ns_stop
kill -INT "$tshark_pid" 2>/dev/null
wait "$tshark_pid" 2>/dev/null
tshark_pid=
count() {
  local out
  out=$(tshark -n -r "$work/cap.pcapng" -o tcp.check_checksum:TRUE -Y "$1" 2>"$work/filter.err") ||
    { echo "tshark rejected: $1: $(cat "$work/filter.err")" >&2; echo 99999; return; }
  [ -z "$out" ] && echo 0 || wc -l <<<"$out"
}
check "tshark saw the 2 wrong checksums go to the node" \
  test "$(count "ip.src == $PEER && tcp.dstport == 9 && tcp.checksum.status == \"Bad\"")" = 2
check "tshark saw the 2 segments with SYN and FIN go to the node" \
  test "$(count "ip.src == $PEER && tcp.dstport == 9 && tcp.flags.syn == 1 && tcp.flags.fin == 1")" = 2
check "tshark sees no reset from the node" test "$(count "ip.src == $NODE && tcp.flags.reset == 1")" = 0
check "tshark sees no bad checksum from the node" test "$(count "ip.src == $NODE && tcp.checksum.status == \"Bad\"")" = 0
[ $failures = 0 ] || { echo "--- $target"; tail -20 "$work/node.out"; tail -20 "$work/node.err" 2>/dev/null; echo "--- socat"; cat "$work/socat.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

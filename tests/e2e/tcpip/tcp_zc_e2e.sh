#!/usr/bin/env bash
# The zero-copy socket calls against Linux's stack over TAP: the node's discard service reads
# the stack's own packets (handed over, digested where they lie) and its source service sends
# user buffers that the stack queues as they are.  Bulk data each way, SHA-256 digests compared
# at both ends, without loss and with 1 % of TCP segments dropped in each direction by nftables
# in the namespace.  Every tool is bounded in time; the namespace goes when the test ends.
# Exit 77 (skipped) when the host cannot run it.  SIZE (bytes, default 16 MiB) sets each transfer.
set -u
node_bin=$1
ns=tcpip-zc-$$
here=$(dirname "$0")
. "$here/tap_ns.sh"
for t in socat nft timeout sha256sum; do command -v "$t" >/dev/null || skip "$t is missing"; done
size=${SIZE:-16777216}
limit=${LIMIT:-120}  # seconds for one transfer
tap_ns_start

head -c "$size" /dev/urandom >"$work/data"
data_sha=$(sha256sum <"$work/data" | cut -d' ' -f1)
node "tcp-discard 9 zc" "tcp-discard 9 open"
node "tcp-source 19 $size zc" "tcp-source 19 open"
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit }}'; }

run_round() {  # run_round <label>
  local label=$1 n line got
  n=$(grep -c "tcp-discard 9 done" "$work/node.out")
  in_ns timeout "$limit" socat -u FILE:"$work/data" TCP:$NODE:9 2>"$work/socat.err"
  timeout "$limit" sh -c "until [ \$(grep -c 'tcp-discard 9 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  line=$(grep "tcp-discard 9 done" "$work/node.out" | tail -n 1)
  check "$label: Linux sends $size bytes to the node's zero-copy reads, digests agree" \
    test "$(field received <<<"$line") $(field sha256 <<<"$line")" = "$size $data_sha"
  n=$(grep -c "tcp-source 19 done" "$work/node.out")
  in_ns timeout "$limit" socat -u TCP:$NODE:19 CREATE:"$work/got" 2>>"$work/socat.err"
  timeout 20 sh -c "until [ \$(grep -c 'tcp-source 19 done' '$work/node.out') -gt $n ]; do sleep 0.1; done"
  line=$(grep "tcp-source 19 done" "$work/node.out" | tail -n 1)
  got=$(sha256sum <"$work/got" | cut -d' ' -f1)
  check "$label: the node sends $size bytes from user buffers, digests agree" \
    test "$(stat -c %s "$work/got") $got" = "$size $(awk '{print $NF}' <<<"$line")"
  rm -f "$work/got"
}

run_round "no loss"
in_ns nft add table inet zcloss
in_ns nft add chain inet zcloss input '{ type filter hook input priority 0; }'
in_ns nft add chain inet zcloss output '{ type filter hook output priority 0; }'
in_ns nft add rule inet zcloss input meta l4proto tcp numgen random mod 100 '<' 1 drop
in_ns nft add rule inet zcloss output meta l4proto tcp numgen random mod 100 '<' 1 drop
run_round "1 % loss"
in_ns nft delete table inet zcloss

echo exit >&7
[ $failures = 0 ] || { echo "--- socat"; cat "$work/socat.err"; echo "--- node stderr"; tail -20 "$work/node.err"; }
echo "$failures failure(s)"
[ $failures = 0 ]

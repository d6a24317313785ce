# Shared set-up of the TAP end-to-end tests (sourced): a network namespace of the test's own
# with Linux at $PEER/24 on tap0 (192.0.2.11 unless the caller sets PEER after sourcing), the
# far end at 192.0.2.10 on that tap, and the clean-up of everything when the test ends.  The
# caller names its namespace in `ns`; then either tap_ns_start (the TAP node, node_bin, fed
# through a FIFO, with a bounded wait for its answers) or tap_ns_make followed by tap_ns_board
# (the board: probe-sim with --eth tap:tap0, its console in $work/console).
NODE=192.0.2.10 PEER=192.0.2.11 NODE_MAC=02:00:00:00:00:0a
failures=0
node_pid=
tshark_pid=
bg_pids=
work=$(mktemp -d)
skip() { echo "SKIPPED: $*"; exit 77; }
tap_ns_cleanup() {
  for p in $bg_pids; do kill "$p" 2>/dev/null; done
  [ -n "$tshark_pid" ] && kill "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  exec 7>&- 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap tap_ns_cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# node <command> <pattern> [seconds]: sends a command and waits (bounded) for a line matching
# the pattern among the lines printed after it.
node() {
  local before
  before=$(wc -l <"$work/node.out")
  echo "$1" >&7
  timeout "${3:-10}" sh -c "until tail -n +$((before + 1)) '$work/node.out' | grep -q '$2'; do sleep 0.05; done"
}
# node_wait <pattern> <seconds>: waits for a line anywhere in the node's output.
node_wait() { timeout "$2" sh -c "until grep -q '$1' '$work/node.out'; do sleep 0.1; done"; }
# The namespace with Linux's end of tap0.
tap_ns_make() {
  [ "$(id -u)" = 0 ] || skip "needs root"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
  ip netns add "$ns" || skip "cannot create a network namespace"
  in_ns ip link set lo up
  in_ns ip tuntap add dev tap0 mode tap || skip "cannot create a tap"
  in_ns ip addr add $PEER/24 dev tap0
  in_ns ip link set tap0 up
  PEER_MAC=$(in_ns cat /sys/class/net/tap0/address)
}
# tap_ns_board PROBE_SIM BOOTINFO IMAGE [probe-sim options]: a fresh board directory and the
# board on tap0, bounded by what it does: its boot's last line.
tap_ns_board() {
  local sim=$1 bootinfo=$2 image=$3
  shift 3
  mkdir -p "$work/board"
  "$bootinfo" --board-dir "$work/board" >/dev/null || { echo "FAIL: board provisioning"; exit 1; }
  ip netns exec "$ns" "$sim" --image "$image" --board-dir "$work/board" --console "file:$work/console" \
    --eth tap:tap0 --timeout 3000 "$@" >"$work/sim.out" 2>&1 &
  node_pid=$!
  timeout 300 sh -c "until grep -qs 'Boot Initialization.*Completed' '$work/console'; do
    kill -0 $node_pid 2>/dev/null || exit 1; sleep 0.2; done" ||
    { cat "$work/console" "$work/sim.out"; echo "FAIL: the board did not boot"; exit 1; }
}
tap_ns_start() {
  tap_ns_make
  mkfifo "$work/in"
  in_ns "$node_bin" --tap tap0 --mac $NODE_MAC --address $NODE --netmask 255.255.255.0 \
    <"$work/in" >"$work/node.out" 2>"$work/node.err" &
  node_pid=$!
  exec 7>"$work/in"
  timeout 10 sh -c "until grep -q ready '$work/node.out'; do sleep 0.05; done" ||
    { cat "$work/node.err"; echo "FAIL: node did not start"; exit 1; }
}

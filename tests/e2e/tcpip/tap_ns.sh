# Shared set-up of the TAP end-to-end tests (sourced): a network namespace of the test's own
# with Linux at $PEER/24 on tap0 (192.0.2.11 unless the caller sets PEER after sourcing), the
# far end at 192.0.2.10 on that tap, and the clean-up of everything when the test ends.  The
# caller names its namespace in `ns`; then either tap_ns_start (the script's target, below, fed
# through a FIFO with a bounded wait for its answers) or tap_ns_make followed by tap_ns_board
# (the board: probe-sim with --eth tap:tap0, its console in $work/console).
#
# A script that runs on either target takes it first (tap_ns_target "$@", then shift
# $target_args):
#   node PROGRAM                      the TAP node, commands on its standard input, answers on
#                                     its standard output ($work/node.out);
#   firmware PROBE_SIM BOOTINFO IMAGE the board with the firmware's command service
#                                     (tests/e2e/tcpip_firmware/command_service.cpp): the same
#                                     command lines as frames through the control socket
#                                     (frame_feed.py), the same answers on its console, which
#                                     $work/node.out then is.  The node's own counters are not
#                                     there: checks of them are the node's (node_only).
NODE=192.0.2.10 PEER=192.0.2.11 NODE_MAC=02:00:00:00:00:0a
failures=0
node_pid=
tshark_pid=
bg_pids=
work=$(mktemp -d)
. "$(dirname "${BASH_SOURCE[0]}")/../netns_end.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
tap_ns_cleanup() {
  for p in $bg_pids; do kill "$p" 2>/dev/null; done
  [ -n "$tshark_pid" ] && kill "$tshark_pid" 2>/dev/null && wait "$tshark_pid" 2>/dev/null
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  exec 7>&- 2>/dev/null
  netns_end "$ns"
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
  timeout "${3:-10}" sh -c "until tail -n +$((before + 1)) '$work/node.out' | grep -aq '$2'; do sleep 0.05; done"
}
# node_wait <pattern> <seconds>: waits for a line anywhere in the node's output.
node_wait() { timeout "$2" sh -c "until grep -aq '$1' '$work/node.out'; do sleep 0.1; done"; }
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
tap_ns_target() {
  target=$1
  case $target in
    node) node_bin=$2 target_args=2 ;;
    firmware) probe_sim=$2 bootinfo=$3 image=$4 target_args=4 ;;
    *) echo "unknown target ${1:-(none)}"; exit 2 ;;
  esac
}
target=node
# on_node: true when the target is the node, for checks of the node's own counters.
on_node() { [ "$target" = node ]; }
# The board with the command service: its console is what the node's output is elsewhere, its
# MAC the one Linux learns for 192.0.2.10.
tap_ns_firmware() {
  tap_ns_make
  tap_ns_firmware_on
}
# tap_ns_firmware_on: the same in a namespace made already (a caller that changes its wire
# first: PEER must answer on tap0's link).
tap_ns_firmware_on() {
  in_ns sysctl -qw net.ipv6.conf.tap0.disable_ipv6=1
  tap_ns_board "$probe_sim" "$bootinfo" "$image" --control "unix:$work/control"
  # The console's lines without their CR, copied as they come (sed -u writes each at once; tail
  # ends with the board).
  tail -F -n +1 --pid="$node_pid" "$work/console" 2>/dev/null | sed -u 's/\r$//' >"$work/node.out" &
  bg_pids="$bg_pids $!"
  timeout 120 sh -c "until grep -aq 'command service ready' '$work/console'; do
    kill -0 $node_pid 2>/dev/null || exit 1; sleep 0.1; done" ||
    { cat "$work/console"; echo "FAIL: the command service did not start"; exit 1; }
  mkfifo "$work/in"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tcpip_firmware/frame_feed.py" "$work/control" \
    <"$work/in" >"$work/feed.out" 2>"$work/feed.err" &
  bg_pids="$bg_pids $!"
  exec 7>"$work/in"
  local answered=0
  for _ in $(seq 1 60); do
    if in_ns ping -c 1 -W 1 $NODE >/dev/null 2>&1; then answered=1; break; fi
  done
  [ $answered = 1 ] || { cat "$work/console"; echo "FAIL: the board does not answer pings"; exit 1; }
  NODE_MAC=$(in_ns ip neigh show $NODE | awk '{for (i = 1; i < NF; i++) if ($i == "lladdr") print $(i + 1)}')
}
# tap_ns_stop: the node ends on its command and must exit cleanly; the board must still be
# running its services (it is stopped by the clean-up).
tap_ns_stop() {
  if on_node; then
    echo exit >&7
    wait "$node_pid"
    local rc=$?
    node_pid=
    check "the node exited cleanly" test "$rc" -eq 0
  else
    check "the board is still running" kill -0 "$node_pid"
    check "its command service answers to the end" node "udp-counts" "^end"
  fi
}
tap_ns_start() {
  if [ "$target" = firmware ]; then
    tap_ns_firmware
    return
  fi
  tap_ns_make
  mkfifo "$work/in"
  in_ns "$node_bin" --tap tap0 --mac $NODE_MAC --address $NODE --netmask 255.255.255.0 \
    <"$work/in" >"$work/node.out" 2>"$work/node.err" &
  node_pid=$!
  exec 7>"$work/in"
  timeout 10 sh -c "until grep -q ready '$work/node.out'; do sleep 0.05; done" ||
    { cat "$work/node.err"; echo "FAIL: node did not start"; exit 1; }
}

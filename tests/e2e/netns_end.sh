# Sourced by the end-to-end scripts that make network namespaces.
# netns_end NS: ends every process still in the namespace, then deletes it.  A pid taken by
# `$!` after `in_ns prog &` is the shell that runs in_ns, not the program, so killing it alone
# left boards running (each with its RAM) until their own time-out.
netns_end() {
  local pids i
  pids=$(ip netns pids "$1" 2>/dev/null)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  for i in $(seq 50); do
    [ -z "$(ip netns pids "$1" 2>/dev/null)" ] && break
    sleep 0.1
  done
  pids=$(ip netns pids "$1" 2>/dev/null)
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  ip netns del "$1" 2>/dev/null
}

# The network-boot mini-stack and the DebugSnoop device: frames into both frame inputs (over the
# host tests' fakes of the kernel), and records, requests and fetches into the device.  The
# runs are counts of inputs, so a loaded machine runs the same inputs more slowly.
set(netboot_fuzz_objs)
foreach(src netboot.cpp net_input.cpp net_arp.cpp net_echo.cpp net_udp.cpp net_tftp.cpp)
  fuzz_object(netboot_fuzz_objs ${CMAKE_SOURCE_DIR}/kernel_services/netboot/${src} FIRMWARE)
endforeach()
fuzz_object(netboot_fuzz_objs ${CMAKE_SOURCE_DIR}/tests/unit/netboot/netboot_fakes.cpp FIRMWARE)
fuzz_object(netboot_fuzz_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_netboot_frames.cpp FIRMWARE)
set(snoop_fuzz_objs)
fuzz_object(snoop_fuzz_objs ${CMAKE_SOURCE_DIR}/kernel_services/debug_snoop/debug_snoop.cpp FIRMWARE)
fuzz_object(snoop_fuzz_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_debug_snoop.cpp FIRMWARE)

# Seeds: an ARP request, an echo request, a RARP reply, discovery, a TFTP DATA block; a record
# for each port, a shell request and a queued datagram.
set(netboot_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_netboot)
set(netboot_seed_script [=[
import os, struct, sys
d = sys.argv[1]
os.makedirs(os.path.join(d, "frames"), exist_ok=True)
os.makedirs(os.path.join(d, "snoop"), exist_ok=True)
board = bytes([0x02, 0x00, 0x5E, 0x10, 0x27, 0x0F]); peer = bytes([0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01])
me, him = bytes([192, 0, 2, 2]), bytes([192, 0, 2, 1])
def arp(kind, op, sha, spa, tha, tpa):
    return b"\xff" * 6 + peer + struct.pack(">H", kind) + struct.pack(">HHBBH", 1, 0x800, 6, 4, op) + sha + spa + tha + tpa
def ip(proto, payload, dst=me):
    h = struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0) + him + dst
    return board + peer + b"\x08\x00" + h + payload
def udp(sport, dport, payload):
    return ip(17, struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload)
frames = [arp(0x806, 1, peer, him, bytes(6), me), arp(0x8035, 4, peer, him, board, me),
          ip(1, b"\x08\x00\x00\x00\x12\x34\x00\x01" + b"p" * 56),
          udp(40000, 2224, b"VirU PING Service"), udp(50000, 2221, b"\x00\x03\x00\x01" + b"d" * 512),
          udp(40000, 2220, bytes([0, 0, 0, 0, 0]))]
def pack(state, fs):
    return bytes([state]) + b"".join(struct.pack(">H", len(f)) + f for f in fs)
open(os.path.join(d, "frames", "all.seed"), "wb").write(pack(3, frames))
open(os.path.join(d, "frames", "unset.seed"), "wb").write(pack(8, frames[1:2] + frames[5:]))
def rec(addr, port, local, payload):
    return struct.pack(">IIII", addr, port, local, len(payload)) + payload
def op(kind, b):
    return bytes([kind]) + struct.pack(">H", len(b)) + b
snoop = (op(0, rec(0xC0000201, 40000, 2220, bytes([0, 0, 0, 0, 0]))) +
         op(0, rec(0xC0000201, 50000, 2221, b"\x00\x03\x00\x01abc")) +
         op(1, b"lt\x00" + bytes(60)) + op(3, b"reply") + op(6, bytes(64)))
open(os.path.join(d, "snoop", "all.seed"), "wb").write(snoop)
]=])
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/netboot_seeds.py "${netboot_seed_script}")
add_custom_command(OUTPUT ${netboot_seeds}/frames/all.seed
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_BINARY_DIR}/netboot_seeds.py ${netboot_seeds}
  COMMENT "fuzz: network-boot seeds" VERBATIM)

set(netboot_fuzzers)
foreach(pair netboot_frames:netboot_fuzz_objs:frames debug_snoop:snoop_fuzz_objs:snoop)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 name)
  list(GET parts 1 objs)
  list(GET parts 2 seeds)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${${objs}} -L${FUZZ_GCC_LIBDIR} -o ${exe}
    DEPENDS ${${objs}}
    COMMENT "fuzz: linking fuzz_${name}" VERBATIM)
  list(APPEND netboot_fuzzers ${exe})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
  add_test(NAME fuzz.${name}
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -runs=300000 -timeout=60 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix=\"$1\"/../findings_${name}- \"$1\" \"$3\""
            fuzz ${corpus} ${exe} ${netboot_seeds}/${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endforeach()
add_custom_target(fuzz_netboot_targets ALL DEPENDS ${netboot_fuzzers} ${netboot_seeds}/frames/all.seed)

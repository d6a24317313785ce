# The debug agent's link: bytes into the serial receiver and datagrams into
# DriverPacketReceived, then the service step, over the host tests' fake board and target;
# after any input and a second of silence the agent must still answer the reset packet.  The
# runs are counts of inputs, so a loaded machine runs the same inputs more slowly.
set(agent_fuzz_objs)
foreach(src kernel_services/debug_agent/agent_link.cpp
            kernel_services/debug_agent/agent_transport.cpp
            kernel_services/debug_agent/agent_monitor.cpp
            kernel_services/resource_manager/password_digest.cpp
            oslib/digest/sha256.cpp)
  fuzz_object(agent_fuzz_objs ${CMAKE_SOURCE_DIR}/${src} FIRMWARE)
endforeach()
fuzz_object(agent_fuzz_objs ${CMAKE_SOURCE_DIR}/tests/unit/debug_agent/agent_fakes.cpp)
fuzz_object(agent_fuzz_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_debug_agent.cpp)
set(agent_fuzz_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_debug_agent)
add_custom_command(OUTPUT ${agent_fuzz_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${agent_fuzz_objs} -L${FUZZ_GCC_LIBDIR} -o ${agent_fuzz_exe}
  DEPENDS ${agent_fuzz_objs}
  COMMENT "fuzz: linking fuzz_debug_agent" VERBATIM)
# Seeds: a request over the serial line, a console line, and the same as datagrams.
set(agent_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_debug_agent)
set(agent_seed_script [=[
import os, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def packet(ch, seq, payload):
    s = (ch + len(payload) + seq - sum(payload)) & 0xFFFF
    return bytes([ch, len(payload), seq, s >> 8, s & 255]) + bytes(payload)
rr = packet(0, 1, [0x00, 0x84, 0, 0, 0x40, 0, 5])
wb = packet(0, 2, [0x07, 0x84, 0, 0, 0x40, 0, 0x83, 1, 0, 0, 3, 1, 2, 3])
line = b"lt\r"
open(os.path.join(d, "serial.seed"), "wb").write(b"\0" + rr + line + wb + b"\xff\x10")
open(os.path.join(d, "udp.seed"), "wb").write(b"\1" + bytes([len(rr)]) + rr + bytes([len(line)]) + line)
]=])
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debug_agent_seeds.py "${agent_seed_script}")
add_custom_command(OUTPUT ${agent_seeds}/serial.seed
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_BINARY_DIR}/debug_agent_seeds.py ${agent_seeds}
  COMMENT "fuzz: debug agent seeds" VERBATIM)
add_custom_target(fuzz_debug_agent_target ALL DEPENDS ${agent_fuzz_exe} ${agent_seeds}/serial.seed)
set(agent_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_debug_agent)
add_test(NAME fuzz.debug_agent
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -runs=30000 -timeout=60 -rss_limit_mb=2048 -max_len=600 -artifact_prefix=\"$1\"/../findings_debug_agent- \"$1\" \"$3\""
          fuzz ${agent_corpus} ${agent_fuzz_exe} ${agent_seeds})
set_tests_properties(fuzz.debug_agent PROPERTIES LABELS fuzz TIMEOUT 900)

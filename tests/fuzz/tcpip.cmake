# libFuzzer targets of the TCP/IP core: each input is a few frames and clock ticks handed to
# tfDeviceReceive on an Ethernet interface; IPv4 with options and reassembly, ICMP with quoted
# datagrams, and ARP.  Seeded from the scapy pcaps of the core's unit tests.
get_property(tcpip_core_sources GLOBAL PROPERTY TCPIP_CORE_SOURCES)
get_property(tcpip_frames_dir GLOBAL PROPERTY TCPIP_FRAMES_DIR)
set(tcpip_fw_objects)
foreach(src ${tcpip_core_sources})
  fuzz_object(tcpip_fw_objects ${src} FIRMWARE)
endforeach()
set(tcpip_host_objects)
fuzz_object(tcpip_host_objects ${CMAKE_SOURCE_DIR}/tcpip/port_host/tf_port_host.cpp)
fuzz_object(tcpip_host_objects ${CMAKE_SOURCE_DIR}/tcpip/port_host/tf_upper_standin.cpp)

# The UDP target runs the real socket layer in place of the stand-ins for sockets and UDP.
get_property(tcpip_socket_sources GLOBAL PROPERTY TCPIP_SOCKET_SOURCES)
set(tcpip_socket_objects)
foreach(src ${tcpip_socket_sources})
  fuzz_object(tcpip_socket_objects ${src} FIRMWARE)
endforeach()
set(tcpip_socket_host_objects)
fuzz_object(tcpip_socket_host_objects ${CMAKE_SOURCE_DIR}/tcpip/port_host/tf_port_host.cpp)

set(tcpip_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_tcpip)
add_custom_command(OUTPUT ${tcpip_seeds}/arp/all
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tcpip/seeds.py ${tcpip_frames_dir} ${tcpip_seeds}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tcpip/seeds.py ${tcpip_frames_dir}/runts.pcap
  COMMENT "fuzz: tcpip seeds" VERBATIM)

set(tcpip_fuzzers)
foreach(target ipv4 icmp arp udp tcp dhcp routemsg)
  set(objs)
  fuzz_object(objs ${CMAKE_CURRENT_SOURCE_DIR}/tcpip/fuzz_tcpip_${target}.cpp)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_tcpip_${target})
  if(target MATCHES "^(udp|tcp|dhcp|routemsg)$")
    set(link_objects ${tcpip_fw_objects} ${tcpip_socket_objects} ${tcpip_socket_host_objects})
  else()
    set(link_objects ${tcpip_fw_objects} ${tcpip_host_objects})
  endif()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${objs} ${link_objects}
            -L${FUZZ_GCC_LIBDIR} -o ${exe}
    DEPENDS ${objs} ${link_objects}
    COMMENT "fuzz: linking fuzz_tcpip_${target}" VERBATIM)
  list(APPEND tcpip_fuzzers ${exe})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_tcpip_${target})
  add_test(NAME fuzz.tcpip_${target}
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix=\"$1\"/../findings_tcpip_${target}- \"$1\" \"$3\""
            fuzz ${corpus} ${exe} ${tcpip_seeds}/${target})
  set_tests_properties(fuzz.tcpip_${target} PROPERTIES LABELS fuzz TIMEOUT 180)
endforeach()
add_custom_target(tcpip_fuzz_targets ALL DEPENDS ${tcpip_fuzzers} ${tcpip_seeds}/arp/all)
add_dependencies(tcpip_fuzz_targets tcpip_frames)

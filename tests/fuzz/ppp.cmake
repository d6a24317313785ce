# libFuzzer target of the PPP link: line bytes through de-framing into LCP, IPCP, PAP, CHAP and
# header compression with clock ticks (fuzz_ppp.cpp), seeded with negotiations in each of the
# link's forms (ppp_seeds.py).  Built from the TCP/IP core's objects of tests/fuzz/tcpip.cmake.
get_property(ppp_core_sources GLOBAL PROPERTY TCPIP_CORE_SOURCES)
set(ppp_fw_objects)
foreach(src ${ppp_core_sources})
  fuzz_object(ppp_fw_objects ${src} FIRMWARE)
endforeach()
set(ppp_host_objects)
fuzz_object(ppp_host_objects ${CMAKE_SOURCE_DIR}/tcpip/port_host/tf_port_host.cpp)
fuzz_object(ppp_host_objects ${CMAKE_SOURCE_DIR}/tcpip/port_host/tf_upper_standin.cpp)
set(ppp_objects)
fuzz_object(ppp_objects ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ppp.cpp)
fuzz_object(ppp_objects ${CMAKE_SOURCE_DIR}/tests/unit/tcpip_ppp/ppp_line.cpp)
set(ppp_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_ppp)
add_custom_command(OUTPUT ${ppp_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${ppp_objects} ${ppp_fw_objects} ${ppp_host_objects}
          -L${FUZZ_GCC_LIBDIR} -o ${ppp_exe}
  DEPENDS ${ppp_objects} ${ppp_fw_objects} ${ppp_host_objects}
  COMMENT "fuzz: linking fuzz_ppp" VERBATIM)
set(ppp_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_ppp)
add_custom_command(OUTPUT ${ppp_seeds}/pap
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/ppp_seeds.py ${ppp_seeds}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ppp_seeds.py COMMENT "fuzz: ppp seeds" VERBATIM)
add_custom_target(ppp_fuzz_target ALL DEPENDS ${ppp_exe} ${ppp_seeds}/pap)
set(ppp_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_ppp)
add_test(NAME fuzz.ppp
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix=\"$1\"/../findings_ppp- \"$1\" \"$3\""
          fuzz ${ppp_corpus} ${ppp_exe} ${ppp_seeds})
set_tests_properties(fuzz.ppp PROPERTIES LABELS fuzz TIMEOUT 180)

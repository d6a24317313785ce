# The network settings' routing queries (probe/supervisor/net_settings_rtnl.cpp): datagrams of
# the TCP/IP server's routing socket through its four parsers, seeded with the dumps of Linux's
# own stack that the settings' host tests use (tests/unit/supervisor_config/fixtures).
set(rtnl_objs)
fuzz_object(rtnl_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtnl.cpp)
fuzz_object(rtnl_objs ${CMAKE_SOURCE_DIR}/probe/supervisor/net_settings_rtnl.cpp FIRMWARE)
set(rtnl_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_rtnl)
add_custom_command(OUTPUT ${rtnl_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${rtnl_objs} ${firmware_objects} ${port_objects}
          -L${FUZZ_GCC_LIBDIR} -o ${rtnl_exe}
  DEPENDS ${rtnl_objs} ${firmware_objects} ${port_objects}
  COMMENT "fuzz: linking fuzz_rtnl" VERBATIM)
add_custom_target(fuzz_rtnl_target ALL DEPENDS ${rtnl_exe})

# Seeds: each recorded dump as one input (its datagrams with 2-byte lengths).
set(rtnl_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_rtnl)
set(rtnl_fixtures ${CMAKE_SOURCE_DIR}/tests/unit/supervisor_config/fixtures)
add_custom_command(OUTPUT ${rtnl_seeds}/link.many
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/unit/supervisor_config/rtnl_dump.py
          --seeds-from ${rtnl_fixtures} --out ${rtnl_seeds}
  DEPENDS ${rtnl_fixtures}/link.many ${rtnl_fixtures}/addr.many ${rtnl_fixtures}/route.many
  COMMENT "fuzz: routing dump seeds" VERBATIM)
add_custom_target(fuzz_rtnl_seeds ALL DEPENDS ${rtnl_seeds}/link.many)

set(rtnl_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_rtnl)
add_test(NAME fuzz.rtnl
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix=\"$1\"/../findings_rtnl- \"$1\" \"$3\""
          fuzz ${rtnl_corpus} ${rtnl_exe} ${rtnl_seeds})
set_tests_properties(fuzz.rtnl PROPERTIES LABELS fuzz TIMEOUT 180)

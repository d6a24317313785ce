# libFuzzer target of the TRFS server's request intake: random request sequences through the
# acceptance checks and the handlers on a fresh file-device disk per input (the host build of
# the core, the protocol and the handlers, with the core's host port).
set(trfs_fw_objects)
foreach(src trfs/trfs_cache trfs/trfs_check trfs/trfs_dir trfs/trfs_file trfs/trfs_format
            trfs/trfs_lock trfs/trfs_mkfs trfs/trfs_mount trfs/trfs_protocol trfs/trfs_server
            trfs/trfs_txn trfs_server/trfs_handlers)
  fuzz_object(trfs_fw_objects ${CMAKE_SOURCE_DIR}/storage/${src}.cpp FIRMWARE)
endforeach()
set(trfs_host_objects)
fuzz_object(trfs_host_objects ${CMAKE_SOURCE_DIR}/tools/trfs/trfs_host_port.cpp)
fuzz_object(trfs_host_objects ${CMAKE_SOURCE_DIR}/tools/trfs/trfs_host_fs.cpp)
set(trfs_fuzz_objects)
fuzz_object(trfs_fuzz_objects ${CMAKE_SOURCE_DIR}/tests/unit/trfs_protocol/fuzz_trfs_protocol.cpp)
set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_trfs_protocol)
add_custom_command(OUTPUT ${exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${trfs_fuzz_objects} ${trfs_fw_objects} ${trfs_host_objects}
          -L${FUZZ_GCC_LIBDIR} -lpthread -o ${exe}
  DEPENDS ${trfs_fuzz_objects} ${trfs_fw_objects} ${trfs_host_objects}
  COMMENT "fuzz: linking fuzz_trfs_protocol" VERBATIM)
add_custom_target(fuzz_trfs_protocol_target ALL DEPENDS ${exe})
set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_trfs_protocol)
add_test(NAME fuzz.trfs_protocol
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=30 -rss_limit_mb=2048 -max_len=8192 -artifact_prefix=\"$1\"/../findings_trfs_protocol- \"$1\""
          fuzz ${corpus} ${exe})
set_tests_properties(fuzz.trfs_protocol PROPERTIES LABELS fuzz TIMEOUT 180
  ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")

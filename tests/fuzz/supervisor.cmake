# The supervisor's module manager (probe/supervisor): system.ini texts through its reading and
# first boot over an image in memory, seeded with the module manager's fixtures.
set(supervisor_objs)
fuzz_object(supervisor_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_supervisor_ini.cpp)
foreach(src system_image.cpp module_mgr.cpp)
  fuzz_object(supervisor_objs ${CMAKE_SOURCE_DIR}/probe/supervisor/${src} FIRMWARE)
endforeach()
fuzz_object(supervisor_objs ${CMAKE_SOURCE_DIR}/probe/lib/pb_os_mutex.cpp FIRMWARE)
set(supervisor_ini_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_supervisor_ini)
add_custom_command(OUTPUT ${supervisor_ini_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${supervisor_objs} ${firmware_objects} ${port_objects}
          -L${FUZZ_GCC_LIBDIR} -o ${supervisor_ini_exe}
  DEPENDS ${supervisor_objs} ${firmware_objects} ${port_objects}
  COMMENT "fuzz: linking fuzz_supervisor_ini" VERBATIM)
add_custom_target(fuzz_supervisor_ini_target ALL DEPENDS ${supervisor_ini_exe})

set(supervisor_ini_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_supervisor_ini)
set(supervisor_ini_seeds ${CMAKE_SOURCE_DIR}/tests/unit/supervisor_modules/fixtures)
add_test(NAME fuzz.supervisor_ini
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix=\"$1\"/../findings_supervisor_ini- -dict=\"$3\" \"$1\" \"$4\""
          fuzz ${supervisor_ini_corpus} ${supervisor_ini_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/ini_parser.dict ${supervisor_ini_seeds})
set_tests_properties(fuzz.supervisor_ini PROPERTIES LABELS fuzz TIMEOUT 180)

# The system monitor's reader (probe/supervisor/sysmon.cpp): controller lines, with the
# supervisor's requests between them, over a port of its own.
set(sysmon_reader_objs)
fuzz_object(sysmon_reader_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sysmon_reader.cpp)
fuzz_object(sysmon_reader_objs ${CMAKE_SOURCE_DIR}/probe/supervisor/sysmon.cpp FIRMWARE)
set(sysmon_reader_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_sysmon_reader)
add_custom_command(OUTPUT ${sysmon_reader_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${sysmon_reader_objs} -L${FUZZ_GCC_LIBDIR}
          -o ${sysmon_reader_exe}
  DEPENDS ${sysmon_reader_objs}
  COMMENT "fuzz: linking fuzz_sysmon_reader" VERBATIM)
add_custom_target(fuzz_sysmon_reader_target ALL DEPENDS ${sysmon_reader_exe})

set(sysmon_reader_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_sysmon_reader)
add_test(NAME fuzz.sysmon_reader
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix=\"$1\"/../findings_sysmon_reader- -dict=\"$3\" \"$1\" \"$4\""
          fuzz ${sysmon_reader_corpus} ${sysmon_reader_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/sysmon_reader.dict
          ${CMAKE_CURRENT_SOURCE_DIR}/sysmon_reader_seeds)
set_tests_properties(fuzz.sysmon_reader PROPERTIES LABELS fuzz TIMEOUT 180)

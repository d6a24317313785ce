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

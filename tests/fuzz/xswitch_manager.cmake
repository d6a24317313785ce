# The xswitch registry (probe/xswitch_manager): sequences of operations against its invariants,
# over the common library's objects and an in-memory switch file.
get_property(xswitch_sources GLOBAL PROPERTY XSWITCH_REGISTRY_SOURCES)
set(xswitch_objs)
fuzz_object(xswitch_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_xswitch_registry.cpp)
foreach(src ${xswitch_sources})
  fuzz_object(xswitch_objs ${src} FIRMWARE)
endforeach()
set(xswitch_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_xswitch_registry)
add_custom_command(OUTPUT ${xswitch_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${xswitch_objs} ${firmware_objects} ${port_objects}
          -L${FUZZ_GCC_LIBDIR} -o ${xswitch_exe}
  DEPENDS ${xswitch_objs} ${firmware_objects} ${port_objects}
  COMMENT "fuzz: linking fuzz_xswitch_registry" VERBATIM)
add_custom_target(fuzz_xswitch_registry_target ALL DEPENDS ${xswitch_exe})

set(xswitch_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_xswitch_registry)
add_test(NAME fuzz.xswitch_registry
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -artifact_prefix=\"$1\"/../findings_xswitch_registry- \"$1\""
          fuzz ${xswitch_corpus} ${xswitch_exe})
set_tests_properties(fuzz.xswitch_registry PROPERTIES LABELS fuzz TIMEOUT 180)

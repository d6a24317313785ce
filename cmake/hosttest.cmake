# Host unit tests: GoogleTest, i386, with AddressSanitizer and UndefinedBehaviorSanitizer.
set(HOSTTEST_SANITIZE ON CACHE BOOL "Build host unit tests with ASan and UBSan")
if(HOSTTEST_SANITIZE)
  set(HOSTTEST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
else()
  set(HOSTTEST_SANITIZE_FLAGS)
endif()

# host_test(<name> SOURCES ... [LIBRARIES ...] [TIMEOUT seconds])
# TIMEOUT: a ceiling for each of its tests above the preset's, for tables that run long on a
# loaded machine; it only ends a test gone wrong.
function(host_test name)
  cmake_parse_arguments(HT "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  set(properties LABELS unit)
  if(HT_TIMEOUT)
    list(APPEND properties TIMEOUT ${HT_TIMEOUT})
  endif()
  add_executable(${name} ${HT_SOURCES})
  target_compile_options(${name} PRIVATE ${HOSTTEST_SANITIZE_FLAGS} -Wall -Wextra)
  # -no-pie: the board's models are built position-dependent, like the board itself.
  target_link_options(${name} PRIVATE ${HOSTTEST_SANITIZE_FLAGS} -no-pie)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${HT_LIBRARIES} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

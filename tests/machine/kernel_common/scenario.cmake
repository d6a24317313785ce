# The support every kernel scenario image shares, and the function that makes such an image and
# its test.  Included by each scenario directory (in whatever order they are added).
include_guard(GLOBAL)

firmware_library(kernel_scenario
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp ${CMAKE_CURRENT_LIST_DIR}/scenario_spaces.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hand_built_program.cpp
  FLAVOURS kernel)
# The default memory map comes from an archive, read after the image's objects, so that a
# scenario's own map wins (see scenario_memory_map.cpp).
add_library(kernel_scenario_memory_map STATIC ${CMAKE_CURRENT_LIST_DIR}/scenario_memory_map.cpp)
_fw_apply_image_flags(kernel_scenario_memory_map kernel)
target_include_directories(kernel_scenario_memory_map PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kernel_scenario_kernel INTERFACE kernel_scenario_memory_map)
# The test hooks that only scenario images carry (benchmarks link the harness without them).
firmware_library(kernel_scenario_hooks SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario_hooks.cpp
                 FLAVOURS kernel)
target_compile_definitions(kernel_scenario_hooks_kernel PRIVATE FIRMWARE_TEST_HOOKS=1)

# kernel_scenario_image(<name> SOURCES ...): a kernel image of the scenario, with the test
# hooks, run on the board in virtual clock mode; it passes on its "PASS <name>" line.
function(kernel_scenario_image name)
  cmake_parse_arguments(KS "" "" "SOURCES;ARGS" ${ARGN})
  firmware_image(${name} KIND kernel BASE 0x00100000 TEST_HOOKS SOURCES ${KS_SOURCES}
                 LIBRARIES kernel_scenario kernel_scenario_hooks kernel_core kernel_cpu bsp)
  add_test(NAME machine.${name}
    COMMAND $<TARGET_FILE:probe-sim> --image $<TARGET_FILE:${name}> --clock virtual
            --console file:${CMAKE_CURRENT_BINARY_DIR}/${name}-console.txt --timeout 60
            ${KS_ARGS})
  set_tests_properties(machine.${name} PROPERTIES LABELS machine TIMEOUT 90
    PASS_REGULAR_EXPRESSION "PASS ${name}"
    FAIL_REGULAR_EXPRESSION "FAIL ")
endfunction()

# kernel_scenario_variant(<name> <variant> ARGS ...): the scenario image <name> run once more,
# as test machine.<name>.<variant>, with further board options (another PLL strapping, ...).
function(kernel_scenario_variant name variant)
  cmake_parse_arguments(KV "" "" "ARGS" ${ARGN})
  add_test(NAME machine.${name}.${variant}
    COMMAND $<TARGET_FILE:probe-sim> --image $<TARGET_FILE:${name}> --clock virtual
            --console file:${CMAKE_CURRENT_BINARY_DIR}/${name}-${variant}-console.txt
            --timeout 60 ${KV_ARGS})
  get_test_property(machine.${name} LABELS labels)
  set_tests_properties(machine.${name}.${variant} PROPERTIES LABELS "${labels}" TIMEOUT 90
    PASS_REGULAR_EXPRESSION "PASS ${name}"
    FAIL_REGULAR_EXPRESSION "FAIL ")
endfunction()

# kernel_user_scenario_image(<name> PROGRAM <user sources> SOURCES <kernel sources>): a
# scenario image that carries a freestanding AddressSpace program, linked at 0x10000, as
# UserProgramImage..UserProgramImageEnd for the kernel to copy into a space's code page.
# (The embedding source is tests/machine/kernel_common/user_program_embed.S.)
function(kernel_user_scenario_image name)
  cmake_parse_arguments(KU "" "" "PROGRAM;SOURCES" ${ARGN})
  set(embed ${CMAKE_SOURCE_DIR}/tests/machine/kernel_common/user_program_embed.S)
  firmware_image(${name}_program KIND user BASE 0x00010000 SOURCES ${KU_PROGRAM})
  kernel_scenario_image(${name} SOURCES ${KU_SOURCES} ${embed})
  firmware_embed(${name} ${name}_program ${embed})
endfunction()

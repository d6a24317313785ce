# The support every kernel scenario image shares, and the function that makes such an image and
# its test.  Included by each scenario directory (in whatever order they are added).
include_guard(GLOBAL)

firmware_library(kernel_scenario SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp FLAVOURS kernel)

# kernel_scenario_image(<name> SOURCES ...): a kernel image of the scenario, run on the board in
# virtual clock mode; it passes on its "PASS <name>" line.
function(kernel_scenario_image name)
  cmake_parse_arguments(KS "" "" "SOURCES" ${ARGN})
  firmware_image(${name} KIND kernel BASE 0x00100000 SOURCES ${KS_SOURCES}
                 LIBRARIES kernel_scenario kernel_core kernel_cpu bsp)
  add_test(NAME machine.${name}
    COMMAND $<TARGET_FILE:probe-sim> --image $<TARGET_FILE:${name}> --clock virtual
            --console file:${CMAKE_CURRENT_BINARY_DIR}/${name}-console.txt --timeout 60)
  set_tests_properties(machine.${name} PROPERTIES LABELS machine TIMEOUT 90
    PASS_REGULAR_EXPRESSION "PASS ${name}"
    FAIL_REGULAR_EXPRESSION "FAIL ")
endfunction()

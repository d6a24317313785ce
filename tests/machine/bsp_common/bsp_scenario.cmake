# bsp_scenario_image(<name> SOURCES ...): a kernel scenario image that carries the board
# support proper (start-up, interrupt controllers, drivers) as well as the kernel's hooks.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/tests/machine/kernel_common/scenario.cmake)

function(bsp_scenario_image name)
  cmake_parse_arguments(BS "" "" "SOURCES;ARGS" ${ARGN})
  firmware_image(${name} KIND kernel BASE 0x00100000 TEST_HOOKS SOURCES ${BS_SOURCES}
                 LIBRARIES kernel_scenario kernel_scenario_hooks kernel_core kernel_cpu bsp
                           bsp_board storage_flash probe_i2c probe_lib)
  add_test(NAME machine.${name}
    COMMAND $<TARGET_FILE:probe-sim> --image $<TARGET_FILE:${name}> --clock virtual
            --console file:${CMAKE_CURRENT_BINARY_DIR}/${name}-console.txt --timeout 60
            ${BS_ARGS})
  set_tests_properties(machine.${name} PROPERTIES LABELS "machine;bsp" TIMEOUT 90
    PASS_REGULAR_EXPRESSION "PASS ${name}"
    FAIL_REGULAR_EXPRESSION "FAIL ")
endfunction()

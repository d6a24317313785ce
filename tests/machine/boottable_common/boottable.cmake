# The boot-table scenarios: one kernel (and its variant on a board without "HighResTimer")
# that installs whatever table the image builder gives it, and the function that makes a
# scenario from a description.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/tests/machine/kernel_common/scenario.cmake)
include(${CMAKE_SOURCE_DIR}/tools/mkimage/mkimage.cmake)

set(_bt_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(variant boottable_kernel boottable_kernel_no_hrt)
  firmware_image(${variant} KIND kernel BASE 0x00100000 TEST_HOOKS
    SOURCES ${_bt_dir}/boottable_kernel.cpp ${_bt_dir}/boot_image_map.cpp ${_bt_dir}/test_console.cpp
    LIBRARIES boot_table kernel_scenario kernel_scenario_hooks kernel_core kernel_cpu bsp
              oslib oslib_pure oslib_stubs)
endforeach()
target_compile_definitions(boottable_kernel_no_hrt PRIVATE BOARD_WITHOUT_HIGH_RES_TIMER=1)
# With the Resource Manager: every AddressSpace's index 5 is its own pair, served after the
# install as the boot module serves it.
firmware_image(boottable_kernel_rm KIND kernel BASE 0x00100000 TEST_HOOKS
  SOURCES ${_bt_dir}/boottable_kernel.cpp ${_bt_dir}/boot_image_map.cpp ${_bt_dir}/test_console.cpp
  LIBRARIES boot_table resource_manager oslib_services kernel_scenario kernel_scenario_hooks
            kernel_core kernel_cpu bsp oslib oslib_pure oslib_stubs)
target_compile_definitions(boottable_kernel_rm PRIVATE BOARD_WITH_RESOURCE_MANAGER=1)

# boottable_scenario(<name> DESCRIPTION <file> [PROGRAMS <name>=<target> ...] [UNCHECKED]
#                    [NO_HIGH_RES_TIMER] [RESOURCE_MANAGER] [LAYOUT] [EXPECT <text> ...])
# The test machine.<name> boots the image made from the description.  With LAYOUT the
# installation must succeed and the checker compares every AddressSpace's object table with
# the description; otherwise the console must show the EXPECT texts in order, then the pass.
function(boottable_scenario name)
  cmake_parse_arguments(BS "UNCHECKED;NO_HIGH_RES_TIMER;RESOURCE_MANAGER;LAYOUT" "DESCRIPTION"
                        "PROGRAMS;EXPECT" ${ARGN})
  set(kernel boottable_kernel)
  set(checker_flags)
  if(BS_NO_HIGH_RES_TIMER)
    set(kernel boottable_kernel_no_hrt)
  elseif(BS_RESOURCE_MANAGER)
    set(kernel boottable_kernel_rm)
    set(checker_flags --resource-manager)
  endif()
  set(flags)
  if(BS_UNCHECKED)
    set(flags UNCHECKED)
  endif()
  mkimage_system_image(${name}_image KERNEL ${kernel} DESCRIPTION ${BS_DESCRIPTION}
                       PROGRAMS ${BS_PROGRAMS} ${flags})
  set(console ${CMAKE_CURRENT_BINARY_DIR}/${name}-console.txt)
  if(BS_LAYOUT)
    add_test(NAME machine.${name}
      COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_layout.py
              --sim $<TARGET_FILE:probe-sim> --image ${${name}_image_FILE}
              --mkimage $<TARGET_FILE:mkimage> --console ${console} ${checker_flags})
    set_tests_properties(machine.${name} PROPERTIES LABELS machine TIMEOUT 120)
    return()
  endif()
  set(regex "")
  foreach(text ${BS_EXPECT})
    string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" quoted "${text}")
    string(APPEND regex "${quoted}.*")
  endforeach()
  add_test(NAME machine.${name}
    COMMAND $<TARGET_FILE:probe-sim> --image ${${name}_image_FILE} --clock virtual
            --console file:${console} --timeout 60)
  set_tests_properties(machine.${name} PROPERTIES LABELS machine TIMEOUT 90
    PASS_REGULAR_EXPRESSION "${regex}PASS boottable"
    FAIL_REGULAR_EXPRESSION "FAIL ")
endfunction()

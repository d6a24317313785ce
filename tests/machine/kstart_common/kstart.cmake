# The kernel start-up tests' image and test makers, shared by the start-up test folders.
# kstart_fixture_image(<name> [WITHOUT_RESOURCE_MANAGER] <sources>...): a firmware image built
# from the firmware image's parts and the given sources.
# kstart_test(<name> <boot_until.py arguments>...): test machine.kstart.<name>, one boot read
# until its line and checked.
include_guard(GLOBAL)

function(kstart_fixture_image name)
  cmake_parse_arguments(KF "WITHOUT_RESOURCE_MANAGER" "" "" ${ARGN})
  set(libraries ${FIRMWARE_IMAGE_LIBRARIES})
  if(KF_WITHOUT_RESOURCE_MANAGER)
    set(libraries ${FIRMWARE_BASE_LIBRARIES})
  endif()
  firmware_image(${name} KIND kernel BASE 0x00100000 SOURCES ${KF_UNPARSED_ARGUMENTS}
                 ${CMAKE_SOURCE_DIR}/image/firmware/firmware_image.cpp
                 LIBRARIES ${libraries})
endfunction()

function(kstart_test name)
  add_test(NAME machine.kstart.${name}
    COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/machine/kstart_common/boot_until.py
            --probe-sim $<TARGET_FILE:probe-sim> --bootinfo $<TARGET_FILE:bootinfo> ${ARGN})
  set_tests_properties(machine.kstart.${name} PROPERTIES LABELS machine TIMEOUT 300
    PASS_REGULAR_EXPRESSION "\nPASS\n" FAIL_REGULAR_EXPRESSION "FAILED")
endfunction()

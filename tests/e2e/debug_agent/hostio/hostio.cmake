# The host-I/O program (hostio_program.cpp) in the USB server's place of the firmware's boot
# table, beside the production kernel: agent_hostio_system, whose host calls the host-I/O rows
# of the pty test serve over the link.  Included by tests/e2e/debug_agent/CMakeLists.txt.
include(${CMAKE_SOURCE_DIR}/tools/mkimage/mkimage.cmake)
include(${CMAKE_SOURCE_DIR}/image/programs/stub_programs.cmake)
boot_space_segment_address(agent_hostio_text usb_server text)
firmware_image(agent_hostio_program KIND user BASE ${agent_hostio_text}
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostio_program.cpp
  LIBRARIES posixfs_script_runner libc oslib_posix oslib_startup_entry oslib_startup
            oslib_startup_pure oslib_memory oslib_services oslib oslib_pure oslib_stubs
  LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/image/programs/stub_program.ld
  WEAK_ALLOW ${CMAKE_SOURCE_DIR}/tests/machine/trfs_client/weak_allow.txt)
boot_program_link_options(agent_hostio_program usb_server)
boot_stub_programs(agent_hostio_programs usb_server=agent_hostio_program)
mkimage_system_image(agent_hostio_system KERNEL firmware
  DESCRIPTION ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc PROGRAMS ${agent_hostio_programs})
add_test(NAME e2e.debug_agent.hostio_pty
  COMMAND ${SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/../hostio_pty_test.py
          --sim $<TARGET_FILE:probe-sim> --image ${agent_hostio_system_FILE}
          --elf ${CMAKE_BINARY_DIR}/image/firmware/firmware.elf --bootinfo $<TARGET_FILE:bootinfo>
          --script ${CMAKE_SOURCE_DIR}/tests/machine/posixfs_calls/script.txt)
set_tests_properties(e2e.debug_agent.hostio_pty PROPERTIES LABELS e2e TIMEOUT 900
  PASS_REGULAR_EXPRESSION "\nPASS\n" FAIL_REGULAR_EXPRESSION "FAIL")

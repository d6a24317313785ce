# The console shell in tmux: the production image with a supervisor whose start-up list holds
# the console shell (SUPERVISOR_START_CONSOLE_SHELL) and one further test command
# (console_test_commands.cpp), a flash disk with one Program module (console_program.cpp,
# console_system.ini), driven through a detached tmux pane (console_shell_tmux.py).
include(${CMAKE_SOURCE_DIR}/tools/mkimage/mkimage.cmake)
include(${CMAKE_SOURCE_DIR}/image/programs/stub_programs.cmake)
set(console_here ${CMAKE_CURRENT_LIST_DIR})
supervisor_test_program(supervisor_console_shell
  SOURCES ${console_here}/console_test_commands.cpp BINDS shell_extra_commands)
target_compile_definitions(supervisor_console_shell PRIVATE SUPERVISOR_START_CONSOLE_SHELL=1)
boot_stub_programs(console_programs supervisor=supervisor_console_shell)
mkimage_system_image(console_shell_image KERNEL firmware
  DESCRIPTION ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc PROGRAMS ${console_programs})

# The Program module the shell runs by name (console_program.cpp), an application image in the
# module fixtures' layout (tests/e2e/supervisor).
firmware_image(console_shell_program KIND user BASE 0x00010000
  SOURCES ${console_here}/console_program.cpp
  LIBRARIES oslib_startup_entry oslib_startup oslib_startup_pure oslib_memory oslib_services
            oslib oslib_pure oslib_stubs
  LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/tests/machine/asstart_boottable/boot_program.ld)
target_link_options(console_shell_program PRIVATE -Wl,--defsym=DATA_BASE=0x20000
  -Wl,--defsym=__argument_section_start=0x50000 -Wl,--defsym=__argument_section_end=0x58000)
mkimage_download_image(console_shell_echoargs
  DESCRIPTION ${CMAKE_SOURCE_DIR}/tests/e2e/supervisor/module_space.desc
  PROGRAMS app=console_shell_program EXECNAME echoargs.app)

add_test(NAME e2e.console_shell.tmux
  COMMAND ${SYSTEM_PYTHON3} ${console_here}/console_shell_tmux.py
          --probe-sim $<TARGET_FILE:probe-sim> --bootinfo $<TARGET_FILE:bootinfo>
          --mkflashdisk $<TARGET_FILE:mkflashdisk> --image ${console_shell_image_FILE}
          --system-ini ${console_here}/console_system.ini
          --program ${console_shell_echoargs_FILE})
set_tests_properties(e2e.console_shell.tmux PROPERTIES LABELS "e2e;machine" TIMEOUT 320
  PASS_REGULAR_EXPRESSION "\nPASS\n" FAIL_REGULAR_EXPRESSION "FAILED")

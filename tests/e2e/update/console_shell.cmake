# The console shell in tmux: the production image with a supervisor whose start-up list holds
# the console shell (SUPERVISOR_START_CONSOLE_SHELL) and one further test command
# (console_test_commands.cpp), driven through a detached tmux pane (console_shell_tmux.py).
include(${CMAKE_SOURCE_DIR}/tools/mkimage/mkimage.cmake)
include(${CMAKE_SOURCE_DIR}/image/programs/stub_programs.cmake)
set(console_here ${CMAKE_CURRENT_LIST_DIR})
supervisor_test_program(supervisor_console_shell
  SOURCES ${console_here}/console_test_commands.cpp BINDS shell_extra_commands)
target_compile_definitions(supervisor_console_shell PRIVATE SUPERVISOR_START_CONSOLE_SHELL=1)
boot_stub_programs(console_programs supervisor=supervisor_console_shell)
mkimage_system_image(console_shell_image KERNEL firmware
  DESCRIPTION ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc PROGRAMS ${console_programs})

add_test(NAME e2e.console_shell.tmux
  COMMAND ${SYSTEM_PYTHON3} ${console_here}/console_shell_tmux.py
          --probe-sim $<TARGET_FILE:probe-sim> --bootinfo $<TARGET_FILE:bootinfo>
          --mkflashdisk $<TARGET_FILE:mkflashdisk> --image ${console_shell_image_FILE}
          --system-ini ${CMAKE_SOURCE_DIR}/image/system.ini)
# With the soak runs until the board's shell keeps answering through the whole sequence: on
# the board it goes deaf after a few dozen commands (after the long line here), which the
# host tests of the same code do not show.
set_tests_properties(e2e.console_shell.tmux PROPERTIES LABELS "e2e;machine;soak" TIMEOUT 320
  PASS_REGULAR_EXPRESSION "\nPASS\n" FAIL_REGULAR_EXPRESSION "FAILED")

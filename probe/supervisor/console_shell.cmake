# The console shell: its editor, parser, history, commands and loop over its port
# (console_shell.cpp), for the supervisor and for the host tests; and the board's task, port
# and start-up record (console_shell_firmware.cpp).
firmware_library(supervisor_console_shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_shell.cpp
  FLAVOURS user host)
firmware_library(supervisor_console_shell_firmware
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_shell_firmware.cpp
  INCLUDES ${CMAKE_BINARY_DIR}/oslib/generated
  FLAVOURS user)
add_dependencies(supervisor_console_shell_firmware_user oslib_generated_stubs)

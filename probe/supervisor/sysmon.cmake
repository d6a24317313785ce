# The system monitor's engine (sysmon.cpp) over its port (sysmon_port.h): the supervisor's, and a
# host library for its tests over a byte transport.
firmware_library(supervisor_sysmon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysmon.cpp
  FLAVOURS user host)
# The serial lines as descriptors (serial_file.cpp), and the monitor's port on the board
# (sysmon_firmware.cpp) over them, the message queues and the supervisor's services.
firmware_library(supervisor_serial_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_file.cpp
  INCLUDES ${CMAKE_BINARY_DIR}/oslib/generated
  FLAVOURS user)
add_dependencies(supervisor_serial_file_user oslib_generated_stubs)
firmware_library(supervisor_sysmon_firmware
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysmon_firmware.cpp
  INCLUDES ${CMAKE_BINARY_DIR}/oslib/generated
  DEPENDS probe_space
  FLAVOURS user)
add_dependencies(supervisor_sysmon_firmware_user oslib_generated_stubs)

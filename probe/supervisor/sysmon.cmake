# The system monitor's engine (sysmon.cpp) over its port (sysmon_port.h): the supervisor's, and a
# host library for its tests over a byte transport.
firmware_library(supervisor_sysmon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysmon.cpp
  FLAVOURS user host)

# The host-I/O server of the python host debugger over a stand-in target (no board, no link):
# included by this directory's CMakeLists.txt.
add_test(NAME unit.debug_agent.host_io
  COMMAND ${SYSTEM_PYTHON3} -m unittest -v test_host_io
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(unit.debug_agent.host_io PROPERTIES LABELS unit TIMEOUT 60)

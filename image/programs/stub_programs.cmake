# The boot table's stub programs, for images built from them: the AddressSpaces that have one
# (in the boot table's order; image/programs makes stub_<space> of each), and two functions.
# Included by every folder that uses them, so the list is a plain variable of its scope.
set(BOOT_STUB_PROGRAMS supervisor xswitch_manager health_server ip4server trfs_server usb_server)

# boot_stub_programs(<out> [<space>=<target> ...]): the PROGRAMS list of mkimage_system_image
# with a stub for every AddressSpace of the boot table, except those given.
function(boot_stub_programs out)
  set(list)
  foreach(p ${BOOT_STUB_PROGRAMS})
    set(entry ${p}=stub_${p})
    foreach(given ${ARGN})
      if(given MATCHES "^${p}=")
        set(entry ${given})
      endif()
    endforeach()
    list(APPEND list ${entry})
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# boot_stub_image(<target> SOURCES ...): a stub program with further sources (a test build's
# StubAfterChecks), linked as the stubs are.
function(boot_stub_image target)
  cmake_parse_arguments(BS "" "" "SOURCES" ${ARGN})
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  firmware_image(${target} KIND user BASE 0x00010000
    SOURCES ${here}/stub_entry.S ${here}/stub_program.cpp
            ${BS_SOURCES}
    LIBRARIES oslib oslib_pure oslib_stubs
    LINKER_SCRIPT ${here}/stub_program.ld)
endfunction()

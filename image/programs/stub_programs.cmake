# The boot table's programs, for images built from them: its AddressSpaces in the table's
# order, those that still run a stub (image/programs makes stub_<space> of each), the program
# target of every other space (BOOT_PROGRAM_<space>), and the functions below.  Included by
# every folder that uses them, so the lists are plain variables of its scope.
set(BOOT_PROGRAM_SPACES supervisor xswitch_manager health_server ip4server trfs_server usb_server)
set(BOOT_STUB_PROGRAMS)
set(BOOT_PROGRAM_supervisor supervisor)
set(BOOT_PROGRAM_xswitch_manager xswitch_manager)
set(BOOT_PROGRAM_health_server health_server)
set(BOOT_PROGRAM_trfs_server trfs_server)
set(BOOT_PROGRAM_ip4server tcpip_server_program)
set(BOOT_PROGRAM_usb_server usb_server_program)

# boot_stub_programs(<out> [<space>=<target> ...]): the PROGRAMS list of mkimage_system_image
# with every AddressSpace of the boot table running its program (a stub while it has no other),
# except those given.
function(boot_stub_programs out)
  set(list)
  foreach(p ${BOOT_PROGRAM_SPACES})
    if(p IN_LIST BOOT_STUB_PROGRAMS)
      set(entry ${p}=stub_${p})
    else()
      set(entry ${p}=${BOOT_PROGRAM_${p}})
    endif()
    foreach(given ${ARGN})
      if(given MATCHES "^${p}=")
        set(entry ${given})
      endif()
    endforeach()
    list(APPEND list ${entry})
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# boot_plain_stub_programs(<out>): the PROGRAMS list with the stub in every space of the boot
# table, for the scenarios that check the table's own layout from each program's view.
function(boot_plain_stub_programs out)
  set(list)
  foreach(p ${BOOT_PROGRAM_SPACES})
    list(APPEND list ${p}=stub_${p})
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# boot_space_segment_address(<out> <space> <label>): the virtual address of the segment named
# <label> of <space> in the image's boot table description, so that programs link where the
# table maps them.  Every space has its text and data at the same addresses, so the space only
# matters once a layout gives one its own.
set(BOOT_TABLE_DESCRIPTION ${CMAKE_SOURCE_DIR}/image/boottable/boottable.desc)
function(boot_space_segment_address out space label)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOOT_TABLE_DESCRIPTION})
  file(STRINGS ${BOOT_TABLE_DESCRIPTION} lines)
  set(in_space FALSE)
  foreach(line ${lines})
    if(line MATCHES "^space ([A-Za-z0-9_]+)")
      set(in_space FALSE)
      if(CMAKE_MATCH_1 STREQUAL space)
        set(in_space TRUE)
      endif()
    elseif(in_space AND line MATCHES "^segment .*name ${label} .*address (0x[0-9A-Fa-f]+)")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "boot table: space ${space} has no segment named ${label}")
endfunction()

# boot_program_link_options(<target> <space>): link <target> with the text and data addresses
# of <space>'s segments (the linker script reads IMAGE_BASE and DATA_BASE).
function(boot_program_link_options target space)
  boot_space_segment_address(data ${space} data)
  target_link_options(${target} PRIVATE -Wl,--defsym=DATA_BASE=${data})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BOOT_TABLE_DESCRIPTION})
endfunction()

# boot_stub_image(<target> [SPACE <space>] SOURCES ...): a stub program with further sources
# (a test build's StubAfterChecks), linked as the stubs are, for <space> (the supervisor's
# place unless given).
function(boot_stub_image target)
  cmake_parse_arguments(BS "" "SPACE;WEAK_ALLOW" "SOURCES" ${ARGN})
  if(NOT BS_SPACE)
    set(BS_SPACE supervisor)
  endif()
  set(weak)
  if(BS_WEAK_ALLOW)
    set(weak WEAK_ALLOW ${BS_WEAK_ALLOW})
  endif()
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  boot_space_segment_address(text ${BS_SPACE} text)
  firmware_image(${target} KIND user BASE ${text}
    SOURCES ${here}/stub_entry.S ${here}/stub_program.cpp
            ${BS_SOURCES}
    LIBRARIES oslib oslib_pure oslib_stubs
    LINKER_SCRIPT ${here}/stub_program.ld ${weak})
  boot_program_link_options(${target} ${BS_SPACE})
endfunction()

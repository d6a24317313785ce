# Writes the header that gives the kernel's shell script the addresses of the test AddressSpace
# program's entry and words, as nm reads them from its image.
# cmake -DNM=nm -DIMAGE=program.elf -DOUT=header.h -P space_symbols.cmake
execute_process(COMMAND ${NM} ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm ${IMAGE} failed")
endif()
set(text "// The test AddressSpace's addresses (written by space_symbols.cmake from nm).\n#pragma once\n")
foreach(name ShellSpaceTask ShellSpaceSendEnd ShellSpaceReceived ShellSpaceTaskRuns)
  if(NOT symbols MATCHES "([0-9a-f]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "${IMAGE} has no symbol ${name}")
  endif()
  string(APPEND text "#define ${name}Address 0x${CMAKE_MATCH_1}u\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)

# firmware_module(<name> SOURCES <file.c|file.S> ... KERNEL <kernel image target>
#                 [LINKER_SCRIPT <file>] [CHECKSUM <value>|NONE] [COMPILE_OPTIONS <option> ...]
#                 [TEXT_BASE <address>] [DATA_BASE <address>])
# Makes <name>.elf, a relocatable module for the Dynamic Loader: freestanding C (or assembly)
# for i386 without position-independent code (unless COMPILE_OPTIONS asks for it), linked
# with its relocations kept (ld -m elf_i386 -q) against the kernel's symbols (-R <kernel ELF>,
# after the inputs), the read-only sections first.  The first input is a generated checksum.S
# whose local absolute symbol holds the kernel's build checksum (or CHECKSUM's value; NONE
# leaves it out), which the loader checks.
# <name>_FILE is the module's path, and so is the target's IMAGE_FILE property (an image's
# PROGRAMS may name the target); <name>_OBJECTS its link inputs in order.
# Set before the guard: a directory that includes this file after another has still sees it.
set(FW_MODULE_CHECKSUM_HEADER
    ${CMAKE_BINARY_DIR}/kernel_services/startup/generated/kernel_services/startup/build_checksum.h)

include_guard(GLOBAL)

function(firmware_module name)
  cmake_parse_arguments(FM "" "KERNEL;LINKER_SCRIPT;CHECKSUM;TEXT_BASE;DATA_BASE"
                        "SOURCES;COMPILE_OPTIONS" ${ARGN})
  if(NOT FM_KERNEL OR NOT FM_SOURCES)
    message(FATAL_ERROR "firmware_module(${name}): KERNEL and SOURCES are needed")
  endif()
  if(NOT FM_LINKER_SCRIPT)
    set(FM_LINKER_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module.ld)
  endif()
  if(NOT FM_TEXT_BASE)
    set(FM_TEXT_BASE 0x1000)
  endif()
  if(NOT FM_DATA_BASE)
    set(FM_DATA_BASE 0x20000)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objects)
  file(MAKE_DIRECTORY ${dir})
  set(objects)
  if(NOT FM_CHECKSUM STREQUAL "NONE")
    if(NOT FM_CHECKSUM)
      file(STRINGS ${FW_MODULE_CHECKSUM_HEADER} line REGEX "KERNEL_BUILD_CHECKSUM 0x")
      string(REGEX MATCH "0x[0-9a-fA-F]+" FM_CHECKSUM "${line}")
    endif()
    set(checksum_source ${dir}/checksum.S)
    file(WRITE ${checksum_source}
      "/* Generated: the kernel's build checksum as this module's first absolute symbol. */\n"
      "        .set module_build_checksum, ${FM_CHECKSUM}\n"
      "        .section .note.GNU-stack, \"\", @progbits\n")
    list(APPEND objects ${dir}/checksum.o)
    add_custom_command(OUTPUT ${dir}/checksum.o
      COMMAND ${CMAKE_C_COMPILER} -m32 -c ${checksum_source} -o ${dir}/checksum.o
      DEPENDS ${checksum_source} VERBATIM)
  endif()
  foreach(source ${FM_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    set(object ${dir}/${stem}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_C_COMPILER} -m32 -fno-pic -ffreestanding -fno-stack-protector
              -fno-asynchronous-unwind-tables -O2 ${FM_COMPILE_OPTIONS} -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source} DEPFILE ${object}.d VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  add_custom_command(OUTPUT ${out}
    # The kernel's symbols come after the module's inputs: ld puts the sections it makes
    # itself (the global offset table position-independent code asks for) into its first
    # input file, and a file read for its symbols alone keeps no section.
    COMMAND ${CMAKE_LINKER} -m elf_i386 -q -z noexecstack -T ${FM_LINKER_SCRIPT} --defsym TEXT_BASE=${FM_TEXT_BASE}
            --defsym DATA_BASE=${FM_DATA_BASE} ${objects} -R $<TARGET_FILE:${FM_KERNEL}> -o ${out}
    DEPENDS ${objects} ${FM_LINKER_SCRIPT} ${FM_KERNEL}
    COMMENT "Linking relocatable module ${name}.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES IMAGE_FILE ${out})
  set(${name}_FILE ${out} PARENT_SCOPE)
  set(${name}_OBJECTS ${objects} PARENT_SCOPE)
endfunction()

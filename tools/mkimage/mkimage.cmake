# mkimage_system_image(<name> KERNEL <kernel image target> DESCRIPTION <file>
#                      [PROGRAMS <name>=<program image target> ...] [UNCHECKED] [GZIP])
# Makes <name>.elf in the current binary directory from a kernel image, a boot table
# description and the AddressSpace programs the description's space lines name; the target
# <name> builds it, and <name>_FILE (set in the caller's scope) is its path.  UNCHECKED lays out
# records whose references do not hold (fault fixtures); GZIP also writes <name>.elf.gz.
include_guard(GLOBAL)

function(mkimage_system_image name)
  cmake_parse_arguments(MI "UNCHECKED;GZIP" "KERNEL;DESCRIPTION" "PROGRAMS" ${ARGN})
  if(NOT MI_KERNEL OR NOT MI_DESCRIPTION)
    message(FATAL_ERROR "mkimage_system_image(${name}): KERNEL and DESCRIPTION are needed")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(args --kernel $<TARGET_FILE:${MI_KERNEL}> --description ${MI_DESCRIPTION} --output ${out})
  set(deps ${MI_KERNEL} ${MI_DESCRIPTION} mkimage)
  foreach(p ${MI_PROGRAMS})
    string(FIND "${p}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "mkimage_system_image(${name}): PROGRAMS takes <name>=<target>")
    endif()
    string(SUBSTRING "${p}" 0 ${eq} pname)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${p}" ${from} -1 ptarget)
    list(APPEND args --program ${pname}=$<TARGET_FILE:${ptarget}>)
    list(APPEND deps ${ptarget})
  endforeach()
  set(outputs ${out})
  if(MI_UNCHECKED)
    list(APPEND args --unchecked)
  endif()
  if(MI_GZIP)
    list(APPEND args --gzip)
    list(APPEND outputs ${out}.gz)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND $<TARGET_FILE:mkimage> ${args}
    DEPENDS ${deps}
    COMMENT "Making system image ${name}.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
  set(${name}_FILE ${out} PARENT_SCOPE)
endfunction()

# mkimage_system_image(<name> KERNEL <kernel image target> DESCRIPTION <file>
#                      [PROGRAMS <name>=<program image target> ...] [UNCHECKED] [GZIP])
# Makes <name>.elf in the current binary directory from a kernel image, a boot table
# description and the AddressSpace programs the description's space lines name (an image
# target, or a custom target whose IMAGE_FILE property names its file); the target
# <name> builds it, and <name>_FILE (set in the caller's scope) is its path.  UNCHECKED lays out
# records whose references do not hold (fault fixtures); GZIP also writes <name>.elf.gz.
include_guard(GLOBAL)

# The --program arguments and dependencies of <name>=<program image target> entries.
function(_mkimage_programs image args_var deps_var)
  set(args ${${args_var}})
  set(deps ${${deps_var}})
  foreach(p ${ARGN})
    string(FIND "${p}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "mkimage image ${image}: PROGRAMS takes <name>=<target>")
    endif()
    string(SUBSTRING "${p}" 0 ${eq} pname)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${p}" ${from} -1 ptarget)
    # A custom target that makes an image (a relocatable module) names its file in IMAGE_FILE.
    set(pfile)
    if(TARGET ${ptarget})
      get_target_property(pfile ${ptarget} IMAGE_FILE)
    endif()
    if(pfile)
      list(APPEND args --program ${pname}=${pfile})
      list(APPEND deps ${ptarget} ${pfile})
    else()
      list(APPEND args --program ${pname}=$<TARGET_FILE:${ptarget}>)
      list(APPEND deps ${ptarget})
    endif()
  endforeach()
  set(${args_var} ${args} PARENT_SCOPE)
  set(${deps_var} ${deps} PARENT_SCOPE)
endfunction()

function(mkimage_system_image name)
  cmake_parse_arguments(MI "UNCHECKED;GZIP" "KERNEL;DESCRIPTION" "PROGRAMS" ${ARGN})
  if(NOT MI_KERNEL OR NOT MI_DESCRIPTION)
    message(FATAL_ERROR "mkimage_system_image(${name}): KERNEL and DESCRIPTION are needed")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(args --kernel $<TARGET_FILE:${MI_KERNEL}> --description ${MI_DESCRIPTION} --output ${out})
  set(deps ${MI_KERNEL} ${MI_DESCRIPTION} mkimage)
  _mkimage_programs(${name} args deps ${MI_PROGRAMS})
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

# mkimage_download_image(<name> DESCRIPTION <file> [PROGRAMS <name>=<program image target> ...]
#                        [EXECNAME <text>] [UNCHECKED] [GZIP])
# Makes <name>.elf, an application image for the Dynamic Loader (mkimage --download: no kernel,
# the table in its own ".boottable", the programs' contents as sections at their KernelSpace
# segments' addresses); <name>_FILE is its path.
function(mkimage_download_image name)
  cmake_parse_arguments(MD "UNCHECKED;GZIP" "DESCRIPTION;EXECNAME" "PROGRAMS" ${ARGN})
  if(NOT MD_DESCRIPTION)
    message(FATAL_ERROR "mkimage_download_image(${name}): DESCRIPTION is needed")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(args --download --description ${MD_DESCRIPTION} --output ${out})
  set(deps ${MD_DESCRIPTION} mkimage)
  _mkimage_programs(${name} args deps ${MD_PROGRAMS})
  if(MD_EXECNAME)
    list(APPEND args --execname ${MD_EXECNAME})
  endif()
  set(outputs ${out})
  if(MD_UNCHECKED)
    list(APPEND args --unchecked)
  endif()
  if(MD_GZIP)
    list(APPEND args --gzip)
    list(APPEND outputs ${out}.gz)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND $<TARGET_FILE:mkimage> ${args}
    DEPENDS ${deps}
    COMMENT "Making application image ${name}.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
  set(${name}_FILE ${out} PARENT_SCOPE)
endfunction()

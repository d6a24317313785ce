# Firmware toolchain: freestanding i386 images and the libraries linked into them.
#
# A firmware library is compiled three ways from the same sources:
#   <name>_kernel  objects for the kernel image            (FIRMWARE_KERNEL)
#   <name>_user    objects for AddressSpace images         (FIRMWARE_USER)
#   <name>_host    static library for host unit tests      (FIRMWARE_HOST_TEST, with the poisoning prelude)
# An image links the flavour that matches its kind, the C-library glue, musl's pure functions and
# libgcc, at the addresses it is given, and its link map is checked after every link.

set(MUSL_INCLUDE_DIR /usr/include/i386-linux-musl CACHE PATH "musl headers (i386)")
set(MUSL_LIBC /usr/lib/i386-linux-musl/libc.a CACHE FILEPATH "musl static C library (i386)")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-file-name=include
                OUTPUT_VARIABLE FW_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-libgcc-file-name
                OUTPUT_VARIABLE FW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion
                OUTPUT_VARIABLE FW_GCC_MAJOR OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\\..*" "" FW_GCC_MAJOR "${FW_GCC_MAJOR}")
set(FW_CXX_INCLUDE /usr/include/c++/${FW_GCC_MAJOR})
set(FW_CXX_INCLUDE_ARCH /usr/include/x86_64-linux-gnu/c++/${FW_GCC_MAJOR}/32)
foreach(f ${MUSL_LIBC} ${MUSL_INCLUDE_DIR}/stdio.h ${FW_LIBGCC} ${FW_CXX_INCLUDE}/type_traits)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "firmware toolchain: ${f} is missing (run scripts/setup)")
  endif()
endforeach()

set(FW_HOST_PRELUDE ${CMAKE_SOURCE_DIR}/libc/host_prelude.h)
set(FW_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/image/firmware.ld)

# Flags of every firmware translation unit built into an image.  musl's headers come first so
# that C headers are musl's; libstdc++'s header-only parts follow.
set(FW_IMAGE_FLAGS
  -ffreestanding -fno-pie
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-common -ffunction-sections -fdata-sections
  -nostdinc "-D__GLIBC_PREREQ(a,b)=0" -DFIRMWARE_IMAGE=1
  "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-isystem ${FW_CXX_INCLUDE}"
  "SHELL:-isystem ${FW_CXX_INCLUDE_ARCH}" "SHELL:-isystem ${FW_GCC_INCLUDE}"
  -Wall -Wextra)
set(FW_CXX_ONLY $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)

# Host unit-test flavour: the same sources against the host C library, with the prelude that
# poisons the host functions firmware must never call.
# (Assembly sources take the definitions only.)
set(FW_HOST_FLAGS $<$<COMPILE_LANGUAGE:C,CXX>:-include ${FW_HOST_PRELUDE}> -DFIRMWARE_HOST_TEST=1
    -Wall -Wextra)

function(_fw_apply_image_flags target flavour)
  target_compile_options(${target} PRIVATE ${FW_IMAGE_FLAGS} ${FW_CXX_ONLY})
  if(flavour STREQUAL "kernel")
    target_compile_definitions(${target} PRIVATE FIRMWARE_KERNEL=1)
  else()
    target_compile_definitions(${target} PRIVATE FIRMWARE_USER=1)
  endif()
endfunction()

# firmware_library(<name> SOURCES ... [INCLUDES dir...] [DEPENDS lib...] [FLAVOURS kernel user host]
#                  [CHECK_STATICS [STATICS "<source>:<symbol>,<symbol>" ...]])
# With CHECK_STATICS, every build checks the writable statics of the kernel and user flavours'
# objects: a source owns only the writable symbols listed for it (none when it is not listed),
# so that per-task state cannot slip into image globals.
function(firmware_library name)
  cmake_parse_arguments(FL "CHECK_STATICS" "" "SOURCES;INCLUDES;DEPENDS;FLAVOURS;STATICS" ${ARGN})
  if(NOT FL_FLAVOURS)
    set(FL_FLAVOURS kernel user host)
  endif()
  foreach(flavour ${FL_FLAVOURS})
    set(t ${name}_${flavour})
    if(flavour STREQUAL "host")
      add_library(${t} STATIC ${FL_SOURCES})
      target_compile_options(${t} PRIVATE ${FW_HOST_FLAGS} ${HOSTTEST_SANITIZE_FLAGS})
      target_link_options(${t} INTERFACE ${HOSTTEST_SANITIZE_FLAGS})
      add_custom_command(TARGET ${t} POST_BUILD
        COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/linkcheck.py
                --host-archive $<TARGET_FILE:${t}> --delete-on-failure
        VERBATIM)
    else()
      add_library(${t} OBJECT ${FL_SOURCES})
      _fw_apply_image_flags(${t} ${flavour})
    endif()
    target_include_directories(${t} PUBLIC ${FL_INCLUDES} ${CMAKE_SOURCE_DIR})
    foreach(dep ${FL_DEPENDS})
      target_link_libraries(${t} PUBLIC ${dep}_${flavour})
    endforeach()
    if(FL_CHECK_STATICS AND NOT flavour STREQUAL "host")
      firmware_statics_check(${t} ${FL_STATICS})
    endif()
  endforeach()
endfunction()

# firmware_statics_check(<object-library> ["<source>:<symbol>,..." ...]): the writable-statics
# check of one object library, run whenever its objects change.
function(firmware_statics_check target)
  set(allow)
  foreach(spec ${ARGN})
    list(APPEND allow --allow "${spec}")
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.statics-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/linkcheck.py --writable-statics
            ${allow} --stamp ${stamp} --objects "$<TARGET_OBJECTS:${target}>"
    DEPENDS $<TARGET_OBJECTS:${target}> ${CMAKE_SOURCE_DIR}/tools/linkcheck.py
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Checking the writable statics of ${target}")
  add_custom_target(${target}_statics ALL DEPENDS ${stamp})
endfunction()

# Symbols of test hooks: only images built with TEST_HOOKS (the scenario images) may carry them.
set(FW_TEST_HOOK_SYMBOLS RescheduleTestCountdown)

# firmware_image(<name> KIND kernel|user BASE <address> [TEST_HOOKS] SOURCES ...
#                [LIBRARIES lib...] [LINKER_SCRIPT <file>] [WEAK_ALLOW <file>])
# Links a freestanding i386 ELF whose first byte lies at BASE, then checks its link map.
# TEST_HOOKS: an image for tests (a scenario), whose sources see the test hooks' declarations
# (FIRMWARE_TEST_HOOKS) and which links the library that defines them; every other image is
# checked by the test firmware.test_hooks to carry none of FW_TEST_HOOK_SYMBOLS.
# WEAK_ALLOW: the allow-list of the weak references a production image may leave unresolved
# (tools/linkcheck.py --weak-allow); any other unresolved weak reference fails the link.
function(firmware_image name)
  cmake_parse_arguments(FI "TEST_HOOKS" "KIND;BASE;LINKER_SCRIPT;WEAK_ALLOW"
                        "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT FI_LINKER_SCRIPT)
    set(FI_LINKER_SCRIPT ${FW_LINKER_SCRIPT})
  endif()
  if(NOT FI_KIND MATCHES "^(kernel|user)$")
    message(FATAL_ERROR "firmware_image(${name}): KIND must be kernel or user")
  endif()
  add_executable(${name} ${FI_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX)
  _fw_apply_image_flags(${name} ${FI_KIND})
  if(FI_TEST_HOOKS)
    target_compile_definitions(${name} PRIVATE FIRMWARE_TEST_HOOKS=1)
    set_property(GLOBAL APPEND PROPERTY FW_TEST_HOOK_IMAGES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY FW_PRODUCTION_IMAGES ${name})
  endif()
  target_include_directories(${name} PRIVATE ${FI_INCLUDES} ${CMAKE_SOURCE_DIR})
  set(objs)
  foreach(lib ${FI_LIBRARIES} libc_glue)
    target_link_libraries(${name} PRIVATE ${lib}_${FI_KIND})
  endforeach()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  target_link_options(${name} PRIVATE
    -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,norelro
    -Wl,--defsym=IMAGE_BASE=${FI_BASE} -Wl,-T,${FI_LINKER_SCRIPT} -Wl,-Map=${map}
    -Wl,--gc-sections -Wl,--no-undefined)
  # musl's pure functions and libgcc come after every firmware object, so that the glue's own
  # definitions (errno, stream locks, error texts) win over musl's.
  target_link_libraries(${name} PRIVATE ${MUSL_LIBC} ${FW_LIBGCC})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${FI_LINKER_SCRIPT})
  set(weak)
  if(FI_WEAK_ALLOW)
    set(weak --weak-allow ${FI_WEAK_ALLOW})
    # A changed list re-links, so that the check runs against it.
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${FI_WEAK_ALLOW})
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/linkcheck.py
            --map ${map} --elf $<TARGET_FILE:${name}> --musl ${MUSL_LIBC}
            --cache ${CMAKE_BINARY_DIR}/linkcheck-cache --delete-on-failure ${weak}
    VERBATIM)
endfunction()

# firmware_blob(<target> <image-target>): a raw binary of an image (its loadable bytes from
# the first address), for embedding in another image with .incbin.
function(firmware_blob name image)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${image}> ${out}
    DEPENDS ${image} VERBATIM)
  add_custom_target(${name} DEPENDS ${out})
  set(${name}_FILE ${out} PARENT_SCOPE)
endfunction()

# firmware_embed(<image-target> <user-image-target> <asm-source>): the raw binary of a user image
# becomes available to <asm-source> of <image-target> as the string macro USER_PROGRAM_BIN (for
# .incbin), rebuilt whenever the user image changes.
function(firmware_embed image user_image asm_source)
  firmware_blob(${user_image}_bin ${user_image})
  set_source_files_properties(${asm_source} PROPERTIES
    COMPILE_DEFINITIONS "USER_PROGRAM_BIN=\"${${user_image}_bin_FILE}\""
    OBJECT_DEPENDS ${${user_image}_bin_FILE})
  add_dependencies(${image} ${user_image}_bin)
endfunction()

# firmware.test_hooks: no image but the test-hook ones carries a test hook's symbol, and each
# test-hook image does (so the check is known to see them).  Defined once every image exists.
function(_fw_add_test_hook_check)
  get_property(production GLOBAL PROPERTY FW_PRODUCTION_IMAGES)
  get_property(hooked GLOBAL PROPERTY FW_TEST_HOOK_IMAGES)
  set(args)
  foreach(image ${production})
    # Images left out of the build (the ones that must fail to link) are not checked.
    get_target_property(excluded ${image} EXCLUDE_FROM_ALL)
    if(NOT excluded)
      list(APPEND args production $<TARGET_FILE:${image}>)
    endif()
  endforeach()
  foreach(image ${hooked})
    list(APPEND args hooked $<TARGET_FILE:${image}>)
  endforeach()
  string(REPLACE ";" "," symbols "${FW_TEST_HOOK_SYMBOLS}")
  add_test(NAME firmware.test_hooks
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DSYMBOLS=${symbols}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_test_hooks.cmake ${args})
  set_tests_properties(firmware.test_hooks PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _fw_add_test_hook_check)

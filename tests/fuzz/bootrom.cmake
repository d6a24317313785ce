# The boot ROM's ELF loader (machine/bootrom): header, program headers and segments against the
# RAM size.  Seeded with a real firmware image, stripped, behind the byte that picks the RAM size.
set(bootrom_objs)
fuzz_object(bootrom_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_bootrom.cpp)
fuzz_object(bootrom_objs ${CMAKE_SOURCE_DIR}/machine/bootrom/elf_image.cpp)
set(bootrom_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_bootrom)
add_custom_command(OUTPUT ${bootrom_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${bootrom_objs} -L${FUZZ_GCC_LIBDIR} -o ${bootrom_exe}
  DEPENDS ${bootrom_objs}
  COMMENT "fuzz: linking fuzz_bootrom" VERBATIM)

set(bootrom_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_bootrom)
add_custom_command(OUTPUT ${bootrom_seeds}/idle.seed
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bootrom_seeds}
  COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:board_cli_idle> ${bootrom_seeds}/idle.elf
  COMMAND ${SYSTEM_PYTHON3} -c "import sys; d = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(bytes([1]) + d)" ${bootrom_seeds}/idle.elf ${bootrom_seeds}/idle.seed
  COMMAND ${CMAKE_COMMAND} -E rm -f ${bootrom_seeds}/idle.elf
  DEPENDS board_cli_idle COMMENT "fuzz: boot ROM seed" VERBATIM)
add_custom_target(fuzz_bootrom_target ALL DEPENDS ${bootrom_exe} ${bootrom_seeds}/idle.seed)

set(bootrom_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_bootrom)
add_test(NAME fuzz.bootrom
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=${FUZZ_TIME} -timeout=10 -rss_limit_mb=2048 -artifact_prefix=\"$1\"/../findings_bootrom- -dict=\"$3\" \"$1\" \"$4\""
          fuzz ${bootrom_corpus} ${bootrom_exe} ${CMAKE_CURRENT_SOURCE_DIR}/bootrom.dict
          ${bootrom_seeds})
set_tests_properties(fuzz.bootrom PROPERTIES LABELS fuzz TIMEOUT 180)

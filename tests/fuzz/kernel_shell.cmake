# The kernel debug shell: lines into DebugShellCommand over a small fake kernel
# (tests/unit/kernel_shell/fuzz_kernel_shell.cpp): listings, memory commands, look-ups and the network
# settings commands must stay inside their buffers whatever the line.  The runs are counts of
# inputs, so a loaded machine runs the same inputs more slowly.
set(shell_fuzz_objs)
foreach(src kernel_services/shell/kernel_shell.cpp kernel_services/shell/shell_objects.cpp
            kernel_services/shell/shell_text.cpp kernel_services/shell/network_commands.cpp
            kernel_services/debug_agent/agent_text_commands.cpp)
  fuzz_object(shell_fuzz_objs ${CMAKE_SOURCE_DIR}/${src} FIRMWARE)
endforeach()
fuzz_object(shell_fuzz_objs ${CMAKE_SOURCE_DIR}/tests/unit/kernel_shell/fuzz_kernel_shell.cpp FIRMWARE)
set(shell_fuzz_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_kernel_shell)
add_custom_command(OUTPUT ${shell_fuzz_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${shell_fuzz_objs} -L${FUZZ_GCC_LIBDIR} -o ${shell_fuzz_exe}
  DEPENDS ${shell_fuzz_objs}
  COMMENT "fuzz: linking fuzz_kernel_shell" VERBATIM)
# Seeds: one line of each command; the dictionary: the command words and option letters.
set(shell_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_kernel_shell)
set(shell_seed_lines "lt;lA;lc;map;lm;dbghelp;is off;setflag 12 0x8000 1;crt a b 0x1000;nc d1 i 192.0.2.2;nc z -5:30;lt2;nc e 00:11:22:33:44:55;ncppp devno 2;ncppp user bob;bl 17;ct;mr kernel 0x1000 16;mw Initial x10 5;ht server Initial;ti 0x4000;oi 2 0x4000;lo +st -u server;la")
set(i 0)
foreach(line ${shell_seed_lines})
  math(EXPR i "${i} + 1")
  file(WRITE ${shell_seeds}/seed${i}.txt "${line}")
endforeach()
set(shell_dict ${CMAKE_CURRENT_BINARY_DIR}/kernel_shell.dict)
file(WRITE ${shell_dict} [=[
"lt"
"lt2"
"mr"
"mw"
"ht"
"ti"
"oi"
"lo"
"la"
"lA"
"lc"
"map"
"lm"
"crt"
"setflag"
"ncppp"
"nc"
"bl"
" 0x"
"\""
"devno"
"chap"
"passwd"
" +"
" -"
]=])
add_custom_target(fuzz_kernel_shell_target ALL DEPENDS ${shell_fuzz_exe})
set(shell_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_kernel_shell)
add_test(NAME fuzz.kernel_shell
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -runs=40000 -timeout=60 -rss_limit_mb=2048 -max_len=300 -dict=\"$4\" -artifact_prefix=\"$1\"/../findings_kernel_shell- \"$1\" \"$3\""
          fuzz ${shell_corpus} ${shell_fuzz_exe} ${shell_seeds} ${shell_dict})
set_tests_properties(fuzz.kernel_shell PROPERTIES LABELS fuzz TIMEOUT 900)

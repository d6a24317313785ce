# The console shell (probe/supervisor/console_shell.cpp): console bytes through its loop (the
# line editor, the history keys, the parser, the built-in words and commands, both extensions)
# and the same bytes as a line through shell_parse_line and shell_run_line, over a scripted port
# (fuzz_console_shell.cpp).  The runs are counts of inputs, so a loaded machine runs the same
# inputs more slowly.
set(cshell_objs)
fuzz_object(cshell_objs ${CMAKE_SOURCE_DIR}/probe/supervisor/console_shell.cpp FIRMWARE)
fuzz_object(cshell_objs ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_console_shell.cpp)
set(cshell_exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_console_shell)
add_custom_command(OUTPUT ${cshell_exe}
  COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${cshell_objs} -L${FUZZ_GCC_LIBDIR} -o ${cshell_exe}
  DEPENDS ${cshell_objs}
  COMMENT "fuzz: linking fuzz_console_shell" VERBATIM)
add_custom_target(fuzz_console_shell_target ALL DEPENDS ${cshell_exe})
# Seeds: typed lines with the editor's keys, quotes and escapes, ";" texts and a long line.
set(cshell_seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds_console_shell)
string(ASCII 27 esc)
string(ASCII 3 ctrl_c)
string(ASCII 8 bs)
string(ASCII 12 ff)
string(ASCII 127 del)
string(ASCII 31 step_31)
string(ASCII 5 step_5)
file(WRITE ${cshell_seeds}/plain.txt "${step_31}echo \"two  words\"\nhistory\nhelp\n")
file(WRITE ${cshell_seeds}/keys.txt
     "${step_5}echo one${esc}[A${esc}[A${esc}[B${esc}[B${bs}${del}${ff}x${ctrl_c}echo a\\ b\n")
file(WRITE ${cshell_seeds}/commands.txt
     " date\nreboot -f\nreboot x\nignore echo hi\nrunprog a b\nlt -v\nzz\nquit\n")
file(WRITE ${cshell_seeds}/semicolons.txt "echo a;echo\tb; reboot x;\"open;echo \\")
string(REPEAT "w \t" 150 cshell_long)
file(WRITE ${cshell_seeds}/long.txt "${del}${cshell_long}\n")
set(cshell_dict ${CMAKE_CURRENT_BINARY_DIR}/console_shell.dict)
file(WRITE ${cshell_dict} [=[
"\x1b[A"
"\x1b[B"
"\x1b[C"
"\x0c"
"\x03"
"\x0a"
"\x0d"
"\""
"\\"
";"
"echo"
"history"
"help"
"reboot"
"quit"
"exit"
"ignore"
"date"
"shell"
"runprog"
]=])
set(cshell_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus_console_shell)
add_test(NAME fuzz.console_shell
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -runs=40000 -timeout=60 -rss_limit_mb=2048 -max_len=2048 -dict=\"$4\" -artifact_prefix=\"$1\"/../findings_console_shell- \"$1\" \"$3\""
          fuzz ${cshell_corpus} ${cshell_exe} ${cshell_seeds} ${cshell_dict})
set_tests_properties(fuzz.console_shell PROPERTIES LABELS fuzz TIMEOUT 900)

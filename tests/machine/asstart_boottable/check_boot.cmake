# Run as: cmake -DSIM=<probe-sim> -DIMAGE=<system image> -DCONSOLE=<file> -P check_boot.cmake
# Boots the image in virtual clock mode and checks what both programs' start-ups printed (they
# run side by side, so each line is looked for twice, in any order) and the scenario's pass.
execute_process(COMMAND ${SIM} --image ${IMAGE} --clock virtual --console file:${CONSOLE}
                        --timeout 60
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(WRITE ${CONSOLE}.out "${out}")
# Both programs run the start-up from their table records through the initialisation list,
# which follows the memory pool's and the priority's steps.  This harness's watcher ends the
# run as soon as every task waits, and the records' step is the first to wait (its Resource
# Manager reply is waited for on an alarm), so main is not looked for here: the start-up
# scenario (machine.asstart_startup) runs the same program to its end.
set(failures "")
foreach(text "the pre-initialisation list ran\n"
             "the initialisation list ran: priority=127 start-up allocation=kept\n")
  string(FIND "${out}" "${text}" first)
  string(FIND "${out}" "${text}" last REVERSE)
  if(first LESS 0 OR first EQUAL last)
    list(APPEND failures "twice: ${text}")
  endif()
endforeach()
foreach(text "boot table result 0" "PASS boottable")
  string(FIND "${out}" "${text}" at)
  if(at LESS 0)
    list(APPEND failures "${text}")
  endif()
endforeach()
if(out MATCHES "FAIL ")
  list(APPEND failures "a FAIL line")
endif()
if(failures)
  message(FATAL_ERROR "missing from the boot (output in ${CONSOLE}.out): ${failures}\n${err}")
endif()
message(STATUS "both programs started through the start-up from their table records")

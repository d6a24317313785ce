# Run as: cmake -DSIM=<probe-sim> -DIMAGE=<system image> -DCONSOLE=<file> -P check_child.cmake
# Boots the parent-and-child image in virtual clock mode and checks, in order, what the parent
# registered, what the child's main was given and wrote through its inherited descriptors,
# its exit handlers, and the kernel task's pass.
execute_process(COMMAND ${SIM} --image ${IMAGE} --clock virtual --console file:${CONSOLE}
                        --timeout 60
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(WRITE ${CONSOLE}.out "${out}")
set(failures "")
set(from 0)
foreach(text
    "parent: registered 0 0 0\n"
    "argc=3\nargv=child|-v|two words\nenvp=HOME=/home/probe|TERM=vt100\ncwd=/work/dir\n"
    "[console 0xffffdffd: written to the inherited descriptor\n"
    "[host 0x1: written to the inherited descriptor\n"
    "[host 0x2: written to the inherited descriptor\n"
    "child start-up: priority=127 start-up allocation=kept main=through the run-control trap\n"
    "child: exit handlers ran\n"
    "__args_child deleted\n" "__env_child deleted\n" "__fds_child registered\n"
    "PASS asfinish")
  string(SUBSTRING "${out}" ${from} -1 rest)
  string(FIND "${rest}" "${text}" at)
  if(at LESS 0)
    list(APPEND failures "in order: ${text}")
  else()
    string(LENGTH "${text}" n)
    math(EXPR from "${from} + ${at} + ${n}")
  endif()
endforeach()
# Neither record password reaches the console.
foreach(secret marmalade thunderclap)
  string(FIND "${out}" "${secret}" at)
  if(NOT at LESS 0)
    list(APPEND failures "a password on the console")
  endif()
endforeach()
if(out MATCHES "FAIL ")
  list(APPEND failures "a FAIL line")
endif()
if(failures)
  message(FATAL_ERROR "(output in ${CONSOLE}.out): ${failures}\n${err}")
endif()
message(STATUS "the child started from its table record with its parent's records")

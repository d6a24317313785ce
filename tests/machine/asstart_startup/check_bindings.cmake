# Run as: cmake -DNM=<nm> -DIMAGE=<elf> -DSYMBOLS=<a,b,...> -P check_bindings.cmake
# The start-up binds its optional components weakly, so a declaration that differs from the
# component's own would leave the step skipped without a word.  Each listed symbol must be
# defined (have an address) in the image.
string(REPLACE "," ";" symbols "${SYMBOLS}")
execute_process(COMMAND ${NM} ${IMAGE} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${IMAGE}: nm failed")
endif()
set(missing "")
foreach(symbol ${symbols})
  if(NOT listing MATCHES "(^|\n)[0-9a-fA-F]+ [A-Za-z] ${symbol}(\n|$)")
    list(APPEND missing ${symbol})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${IMAGE}: the start-up's weak references left unbound: ${missing}")
endif()
message(STATUS "${IMAGE}: every listed weak reference binds")

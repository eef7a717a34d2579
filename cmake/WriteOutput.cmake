# Runs COMMAND ARGUMENT and writes its standard output to OUTPUT; fails when the
# command does, with its standard error. COLUMNS is cleared so that nothing depends on
# the terminal of the build.
unset(ENV{COLUMNS})
execute_process(COMMAND ${COMMAND} ${ARGUMENT} OUTPUT_FILE ${OUTPUT} ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${COMMAND} ${ARGUMENT} failed (${status}): ${errors}")
endif()

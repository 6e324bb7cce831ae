# Runs the settings probe RUNS times, each a fresh process whose threads
# are the first to ask for the settings; any run that finds a value
# missing or wrong fails the test, with what it printed.
#   -DPROGRAM=<settings_probe> -DRUNS=<count> -DWORK=<a scratch directory>
#   [-DEMULATOR=<program that runs PROGRAM>]
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(MAKE_DIRECTORY ${WORK})
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ZEMBRIX_REPORT_DIR=reports
                          ZEMBRIX_SUPPRESSIONS=/settings/suppressions.txt ${EMULATOR} ${PROGRAM}
    WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "settings probe, run ${run} of ${RUNS}: exit status ${rc}\n${out}")
  endif()
endforeach()

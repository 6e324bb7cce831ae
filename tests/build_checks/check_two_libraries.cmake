# cmake -DSOURCE_DIR=<Zembrix> -DWORK_DIR=<scratch> -DGENERATOR=<g> -P check_two_libraries.cmake
#
# Configures a program that links two Zembrix libraries: each pair must stop
# the configure, naming the property that disagrees; one library alone
# (the control) must configure.
set(project ${CMAKE_CURRENT_LIST_DIR}/two_libraries)
set(failures "")

function(configure pair out_result out_output)
  string(REPLACE ";" "_" name "${pair}")
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${project} -B ${WORK_DIR}/${name} -G "${GENERATOR}"
            "-DZEMBRIX_PAIR=${pair}" -DZEMBRIX_SOURCE_DIR=${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

configure("Site" result output)
if(NOT result EQUAL 0)
  string(APPEND failures "one library alone did not configure:\n${output}\n")
endif()

foreach(pair "Bare;Site" "Site;Bare" "BareTesting;SiteTesting" "Bare;BareTesting")
  configure("${pair}" result output)
  if(result EQUAL 0)
    string(APPEND failures "${pair}: configured, but a program may link only one Zembrix library\n")
  elseif(NOT output MATCHES "ZEMBRIX_ONE_LIBRARY_PER_PROGRAM property of \"Zembrix")
    string(APPEND failures "${pair}: failed, but not for linking two libraries:\n${output}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every pair refused, one library alone configured")

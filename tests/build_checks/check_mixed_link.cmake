# cmake -DCXX=<compiler> -DINCLUDE=<include dir> -DLIBRARY=<ZembrixBare> -DWORK_DIR=<scratch>
#       -P check_mixed_link.cmake
#
# A container built for one Zembrix library must not reach code built for
# the other: compiled once each way, mixed_call.cpp and mixed_take.cpp must
# not link into one program. The control, both halves compiled alike, must.
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")

function(build name out_result out_output)
  set(dir ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(output "")
  set(result 0)
  foreach(half call take)
    execute_process(
      COMMAND ${CXX} -std=c++17 -I${INCLUDE} ${${half}_flags} -c ${CMAKE_CURRENT_LIST_DIR}/mixed_${half}.cpp
              -o ${dir}/${half}.o
      RESULT_VARIABLE compiled OUTPUT_VARIABLE text ERROR_VARIABLE text)
    string(APPEND output "${text}")
    if(NOT compiled EQUAL 0)
      message(FATAL_ERROR "mixed_${half}.cpp (${${half}_flags}) did not compile:\n${text}")
    endif()
  endforeach()
  execute_process(
    COMMAND ${CXX} ${dir}/call.o ${dir}/take.o ${LIBRARY} -o ${dir}/program
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  string(APPEND output "${text}")
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(call_flags "")
set(take_flags "")
build(alike result output)
if(NOT result EQUAL 0)
  string(APPEND failures "both halves plain: did not link:\n${output}\n")
endif()

set(take_flags -DZEMBRIX_LOCATED)
build(mixed result output)
if(result EQUAL 0)
  string(APPEND failures "a located half and a plain half linked into one program\n")
elseif(NOT output MATCHES "take_numbers")
  string(APPEND failures "the mixed link failed, but not on the container's function:\n${output}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the mixed halves did not link; the alike ones did")

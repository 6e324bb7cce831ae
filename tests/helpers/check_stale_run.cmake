# Runs a stale-pattern probe with suppression files and judges which
# patterns it lists as stale: only those no collector of the process
# matched, each once, and none where a report directory is named - there
# zembrix-report, given the directory, lists them.
#   -DPROGRAM=... -DCASE=gtest|at_exit|modules -DFLAVOUR=bare|site -DSOURCE_DIR=<tests/helpers>
#   [-DMODULE=<the module the modules probe loads>]
#   -DWORK=<a scratch directory> [-DEMULATOR=<program that runs PROGRAM>]
#   [-DREPORT_TOOL=<zembrix-report>]
#   [-DPYTHON=<python3>: every report written is held to the report file's schema]
# In the plain library every leak's place is ":0", so one pattern cannot be
# the listener's alone and another the sweep's: there each collector runs
# alone in its process, with a pattern it matches and one nobody does.

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
# A probe that hangs must fail, not hold the run up until CTest's own
# limit: the guard is far beyond a run's time, even under an emulator.
set(hang_guard 300)

include(${CMAKE_CURRENT_LIST_DIR}/probe_expect.cmake)
line_of(${SOURCE_DIR}/stale_sweep.c "stale: swept leak" swept_line)
line_of(${SOURCE_DIR}/stale_gtest_probe.cpp "stale: listener leak" listener_line)
line_of(${SOURCE_DIR}/stale_at_exit_probe.c "stale: at-exit leak" at_exit_line)
line_of(${SOURCE_DIR}/stale_module.c "stale: module a leak" module_a_line)
line_of(${SOURCE_DIR}/stale_module.c "stale: module b leak" module_b_line)

# run(name env... -- args...): the probe, standard output and error in `out`.
function(run name)
  set(run "${CASE} probe, ${name}" PARENT_SCOPE)
  list(FIND ARGN "--" split)
  list(SUBLIST ARGN 0 ${split} settings)
  math(EXPR split "${split} + 1")
  list(SUBLIST ARGN ${split} -1 arguments)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEMBRIX_REPORT_DIR ${settings}
                          ${EMULATOR} ${PROGRAM} ${arguments}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status TIMEOUT ${hang_guard})
  set(out "${output}" PARENT_SCOPE)
  set(rc "${status}" PARENT_SCOPE)
endfunction()
# The line numbers `regex`'s group takes in `text`, in order.
function(numbers_in text regex result)
  string(REGEX MATCHALL "${regex}" found "${text}")
  set(numbers "")
  foreach(match IN LISTS found)
    string(REGEX REPLACE "${regex}" "\\1" number "${match}")
    list(APPEND numbers ${number})
  endforeach()
  set(${result} "${numbers}" PARENT_SCOPE)
endfunction()
# The stale lines said are exactly those of the file's lines `lines`, in
# that order.
function(expect_stale file lines)
  string(REGEX MATCHALL "matched nothing[^\n]*\n" said "${out}")
  numbers_in("${out}" "suppression [^\n]*/${file}:([0-9]+) matched nothing in this process: [^\n]*\n" numbers)
  list(LENGTH said said_count)
  list(LENGTH numbers listed_count)
  if(NOT "${numbers}" STREQUAL "${lines}" OR NOT said_count EQUAL listed_count)
    set(failures "${failures}\n  ${run}: stale lines of ${file}: '${numbers}' (${said_count} said), expected '${lines}'"
        PARENT_SCOPE)
  endif()
endfunction()
# zembrix-report over `dir`: the stale lines of its summary are exactly
# those of `file`'s lines `lines`. With PYTHON, every report in `dir` is
# first held to the report file's schema.
function(expect_report_stale dir file lines)
  if(PYTHON)
    file(GLOB reports ${dir}/*.json)
    execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/../report_tool/report_schemas.py leaks ${reports}
      OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE checked)
    if(NOT checked EQUAL 0 OR NOT reports)
      set(failures "${failures}\n  ${run}: the reports in ${dir} against their schema:\n${said}")
      set(failures "${failures}" PARENT_SCOPE)
    endif()
  endif()
  if(NOT REPORT_TOOL)
    return()
  endif()
  execute_process(COMMAND ${REPORT_TOOL} --no-symbolize --fail-on never ${dir}
    OUTPUT_VARIABLE summary ERROR_VARIABLE summary RESULT_VARIABLE status)
  numbers_in("${summary}" "stale suppression [^\n]*/${file}:([0-9]+): [^\n]*\n" numbers)
  string(REGEX MATCHALL "stale suppression " listed "${summary}")
  list(LENGTH listed listed_count)
  list(LENGTH numbers numbers_count)
  if(NOT status EQUAL 0 OR NOT "${numbers}" STREQUAL "${lines}" OR NOT listed_count EQUAL numbers_count)
    set(failures "${failures}\n  ${run}: zembrix-report (status ${status}) listed '${numbers}' as stale, expected '${lines}':\n${summary}"
        PARENT_SCOPE)
  endif()
endfunction()
file(MAKE_DIRECTORY ${WORK})
set(supp ${WORK}/stale_suppressions.txt)
set(env ZEMBRIX_SUPPRESSIONS=${supp})
if(CASE STREQUAL "gtest")
  if(FLAVOUR STREQUAL "site")
    # The sweep's leak, the listener's, and nobody's.
    file(WRITE ${supp} "*stale_sweep.c:${swept_line}\n*stale_gtest_probe.cpp:${listener_line}\nnever/*\n")
    run("both collectors" ${env} -- --gtest_color=no)
    expect_status(0)
    expect("both tests pass" "\\[  PASSED  \\] 2 tests")
    expect_stale(stale_suppressions.txt 3)
    # Each iteration adds its matches; the verdict is still the process's.
    run("both collectors, two iterations" ${env} -- --gtest_color=no --gtest_repeat=2)
    expect_status(0)
    expect_stale(stale_suppressions.txt 3)

    fresh_dir(gtest_reports reports)
    run("both collectors, a report directory" ${env} ZEMBRIX_REPORT_DIR=${reports} -- --gtest_color=no)
    expect_status(0)
    expect_stale(stale_suppressions.txt "")
    expect_report_stale(${reports} stale_suppressions.txt 3)
  else()
    file(WRITE ${supp} "*:0\nnever/*\n")
    foreach(test Sweep ListenerLeak)
      run("Stale.${test} alone" ${env} -- --gtest_color=no --gtest_filter=Stale.${test})
      expect_status(0)
      expect_stale(stale_suppressions.txt 2)
    endforeach()
    # The listener's report matches nothing, the sweep's matches the first
    # pattern: summed over the reports, only the second is stale.
    fresh_dir(gtest_reports reports)
    run("the sweep alone, a report directory" ${env} ZEMBRIX_REPORT_DIR=${reports} -- --gtest_color=no
        --gtest_filter=Stale.Sweep)
    expect_status(0)
    expect_stale(stale_suppressions.txt "")
    expect_report_stale(${reports} stale_suppressions.txt 2)
  endif()
elseif(CASE STREQUAL "at_exit")
  if(FLAVOUR STREQUAL "site")
    file(WRITE ${supp} "*stale_sweep.c:${swept_line}\n*stale_at_exit_probe.c:${at_exit_line}\nnever/*\n")
    run("both collectors" ${env} -- both)
    expect_status(0)
    expect("the sweep's leak suppressed" "sweep gave back 0\n")
    expect_stale(stale_suppressions.txt 3)
    # Unarmed, the at-exit check leaves the verdict to the process's own
    # handler, which has only the sweep's matches.
    run("the sweep alone" ${env} -- sweep)
    expect_status(0)
    expect_stale(stale_suppressions.txt "2;3")
    # A child forked without exec (POSIX; elsewhere the sweep alone) holds
    # a copy of the tally: the verdict is still its parent's alone.
    run("the sweep, then a forked child" ${env} -- sweep-fork)
    expect_status(0)
    expect_stale(stale_suppressions.txt "2;3")

    fresh_dir(at_exit_reports reports)
    run("both collectors, a report directory" ${env} ZEMBRIX_REPORT_DIR=${reports} -- both)
    expect_status(0)
    expect_stale(stale_suppressions.txt "")
    expect_report_stale(${reports} stale_suppressions.txt 3)
  else()
    file(WRITE ${supp} "*:0\nnever/*\n")
    foreach(mode both sweep at-exit)
      run("${mode}" ${env} -- ${mode})
      expect_status(0)
      expect_stale(stale_suppressions.txt 2)
    endforeach()
    fresh_dir(at_exit_reports reports)
    run("both collectors, a report directory" ${env} ZEMBRIX_REPORT_DIR=${reports} -- both)
    expect_status(0)
    expect_stale(stale_suppressions.txt "")
    expect_report_stale(${reports} stale_suppressions.txt 2)
  endif()
elseif(CASE STREQUAL "modules")
  # Each module's sweep matches its own pattern: only the third is stale,
  # said once, however many copies of the collectors the process holds.
  file(WRITE ${supp} "*stale_module.c:${module_a_line}\n*stale_module.c:${module_b_line}\nnever/*\n")
  run("a linked module and a loaded one" ${env} -- ${MODULE})
  expect_status(0)
  expect("both sweeps' leaks suppressed" "sweeps gave back 0 0\n")
  expect_stale(stale_suppressions.txt 3)
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

if(failures)
  message(FATAL_ERROR "${PROGRAM}:${failures}\n--- last output:\n${out}")
endif()

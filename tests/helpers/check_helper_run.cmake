# Runs a helper probe and judges its exit status and output.
#   -DPROGRAM=... -DCASE=gtest|at_exit|at_exit_cxx|new_gtest -DFLAVOUR=bare|site -DSOURCE=<probe source>
#   [-DEMULATOR=<program that runs PROGRAM>] [-DWORK=<a scratch directory> -DPYTHON=<python3>]
# With WORK, the gtest and at_exit cases also run the probes with a report
# directory and suppression files; with PYTHON too, the reports are read
# back by check_leaks_json.py.

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

include(${CMAKE_CURRENT_LIST_DIR}/probe_expect.cmake)
line_of(${SOURCE} "probe: leaked here" leak_line)
line_of(${SOURCE} "probe: released twice" double_line)
line_of(${SOURCE} "probe: never handed out" wild_line)
line_of(${SOURCE} "probe: null block" null_line)
line_of(${SOURCE} "probe: after a sweep" after_sweep_line)
line_of(${SOURCE} "probe: refused in a sweep" sweep_refused_line)
line_of(${SOURCE} "probe: kept by the suite" suite_line)
line_of(${SOURCE} "probe: kept by the environment" environment_line)
line_of(${SOURCE} "probe: suppressed here" suppressed_line)
line_of(${SOURCE} "probe: swept leak" swept_line)
get_filename_component(source_name ${SOURCE} NAME)

# The one report of `collector` in `dir`, read back with the expectations
# that follow; every report there is counted in `reports_found`.
function(expect_report dir collector library)
  file(GLOB found ${dir}/*.${collector}.json)
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    set(failures "${failures}\n  ${run}: ${count} ${collector} reports in ${dir}, expected one" PARENT_SCOPE)
    return()
  endif()
  if(PYTHON)
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_leaks_json.py ${found} ${collector} ${library}
      ${ARGN} OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE checked)
    if(NOT checked EQUAL 0)
      set(failures "${failures}\n  ${run}: ${said}" PARENT_SCOPE)
    endif()
  endif()
endfunction()
function(expect_no_files dir)
  file(GLOB left ${dir}/*)
  if(left)
    set(failures "${failures}\n  ${run}: files written in ${dir}: ${left}" PARENT_SCOPE)
  endif()
endfunction()
if(FLAVOUR STREQUAL "site")
  set(library located)
else()
  set(library plain)
endif()

if(CASE STREQUAL "gtest")
  set(run "gtest probe")
  # In a fresh directory, no report directory named: nothing written there.
  if(WORK)
    fresh_dir(quiet quiet)
  else()
    set(quiet ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEMBRIX_REPORT_DIR --unset=ZEMBRIX_SUPPRESSIONS
                          ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=-Suppressible.*
    WORKING_DIRECTORY ${quiet} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  expect_status(1)
  if(WORK)
    expect_no_files(${quiet})
  endif()
  # Each failure belongs to its own test, and nothing else fails.
  expect("leaking test fails with the count"
    "\\[ RUN      \\] Probe\\.Leaks\n[^[]*Zembrix: 1 block was still allocated after the test \\(now released\\)[^[]*\\[  FAILED  \\] Probe\\.Leaks \\(")
  set(refused "Zembrix: the library refused 1 release during the test:\nWild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n")
  expect("a double free fails its test" "\\[ RUN      \\] Probe\\.DoubleFree\n[^[]*${refused}[^[]*\\[  FAILED  \\] Probe\\.DoubleFree \\(")
  expect("a wild free fails its test" "\\[ RUN      \\] Probe\\.WildFree\n[^[]*${refused}[^[]*\\[  FAILED  \\] Probe\\.WildFree \\(")
  expect("a wild free after a sweep fails its test"
    "\\[ RUN      \\] Probe\\.WildFreeAfterASweep\n[^[]*${refused}[^[]*\\[  FAILED  \\] Probe\\.WildFreeAfterASweep \\(")
  expect("a null block's release fails its test"
    "\\[ RUN      \\] Probe\\.NullBlockFree\n[^[]*Zembrix: the library refused 1 release during the test:\nAttempt to free Null pointer - ignored\\.\n[^[]*\\[  FAILED  \\] Probe\\.NullBlockFree \\(")
  # A block SetUpTestSuite kept fails the suite's first test, as one from
  # before it, with the way out; the second test starts clean.
  set(before "Zembrix: 1 block was still allocated before the test began \\(now released\\)")
  set(advice "Keep no Zembrix block across tests: allocate blocks inside the test, or in the fixture's SetUp and release them in TearDown")
  expect("a block from SetUpTestSuite fails the first test"
    "\\[ RUN      \\] SuiteBlock\\.First\n[^[]*${before}[^[]*${advice}[^[]*\\[  FAILED  \\] SuiteBlock\\.First \\(")
  refuse("a block from SetUpTestSuite counted as the first test's leak"
    "\\[ RUN      \\] SuiteBlock\\.First\n[^[]*after the test[^[]*\\[  FAILED  \\] SuiteBlock\\.First \\(")
  foreach(clean Probe.Clean Probe.OwnWarnProcTakesWarningsOver Probe.WarningsPassedOn SuiteBlock.Second
          FixtureBlocks.LiveThroughTheTest)
    string(REPLACE "." "\\." clean_regex ${clean})
    expect("${clean} passes" "\\[       OK \\] ${clean_regex} \\(")
  endforeach()
  expect("six tests fail in all" "\n 6 FAILED TESTS")
  refuse("no lifetime totals unless asked" "Total allocations|Memory leak detected")
  if(FLAVOUR STREQUAL "site")
    expect("the report's lines in the failure"
      "Probe\\.Leaks\n[^[]*still allocated after the test \\(now released\\):\nFile: [^\n]*${source_name}, line ${leak_line}, size 24\n[^[]*\\[  FAILED  \\] Probe\\.Leaks")
    expect("the double free's place" "Probe\\.DoubleFree\n[^[]*At: [^\n]*${source_name}: Line ${double_line}\n")
    expect("the wild free's place" "Probe\\.WildFree\n[^[]*At: [^\n]*${source_name}: Line ${wild_line}\n")
    expect("the null block's place" "Probe\\.NullBlockFree\n[^[]*At: [^\n]*${source_name}: Line ${null_line}\n")
    expect("the place of the block SetUpTestSuite kept"
      "SuiteBlock\\.First\n[^[]*${before}:\nFile: [^\n]*${source_name}, line ${suite_line}, size 40\n${advice}")
  else()
    refuse("no located report from the plain library" "File: |At: ")
  endif()

  set(run "gtest probe --warnings-only --totals")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=-Suppressible.* --warnings-only --totals
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  expect_status(1)
  expect("only the leaks fail" "\n 2 FAILED TESTS")
  expect("a block from before the test still fails it" "\\[  FAILED  \\] SuiteBlock\\.First \\(")
  expect("a double free passes" "\\[       OK \\] Probe\\.DoubleFree \\(")
  expect("the passed-on warnings counted" "\\[       OK \\] Probe\\.WarningsPassedOn \\(")
  if(FLAVOUR STREQUAL "site")
    expect("the totals when asked" "Probe\\.Leaks\n[^[]*Memory leak detected!:\n1 pointers, 24 bytes[^[]*Total allocations in session")
  endif()

  # A block a global Environment kept fails the first test that runs.
  set(run "gtest probe --environment")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=Probe.Clean --environment
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  expect_status(1)
  expect("the first test fails for the environment's block"
    "\\[ RUN      \\] Probe\\.Clean\n[^[]*${before}[^[]*${advice}[^[]*\\[  FAILED  \\] Probe\\.Clean \\(")
  expect("only that test fails" "\n 1 FAILED TEST")
  if(FLAVOUR STREQUAL "site")
    expect("the environment block's place"
      "Probe\\.Clean\n[^[]*${before}:\nFile: [^\n]*${source_name}, line ${environment_line}, size 12\n")
  endif()

  if(WORK)
    # The listener's and the sweep's reports: one file each.
    set(run "gtest probe with a report directory")
    fresh_dir(reports reports)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ZEMBRIX_REPORT_DIR=${reports} --unset=ZEMBRIX_SUPPRESSIONS
                            ${EMULATOR} ${PROGRAM} --gtest_color=no
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    expect_status(1)
    expect("the leak still fails its test" "\\[  FAILED  \\] Probe\\.Leaks \\(")
    if(FLAVOUR STREQUAL "site")
      expect_report(${reports} gtest located site=${source_name}:${leak_line}:1 site=${source_name}:${suite_line}:1
        site=${source_name}:${suppressed_line}:1 refusals=4
        refused=wild:${source_name}:${double_line}:1 refused=wild:${source_name}:${wild_line}:1
        refused=wild:${source_name}:${after_sweep_line}:1 refused=null:${source_name}:${null_line}:1)
      expect_report(${reports} sweep located site=${source_name}:${swept_line}:2 refusals=2
        refused=wild:${source_name}:${sweep_refused_line}:2)
    else()
      expect_report(${reports} gtest plain placeless=Probe.Leaks:${source_name}
        placeless=Suppressible.Leak:${source_name} refusals=4
        refused_placeless=wild:Probe.DoubleFree:1 refused_placeless=wild:Probe.WildFree:1
        refused_placeless=wild:Probe.WildFreeAfterASweep:1 refused_placeless=null:Probe.NullBlockFree:1)
      expect_report(${reports} sweep plain refusals=2
        "refused_placeless=wild:fault sweep, run 1:1" "refused_placeless=wild:fault sweep, run 2:1")
    endif()
    file(GLOB all ${reports}/*)
    list(LENGTH all count)
    if(NOT count EQUAL 2)
      set(failures "${failures}\n  ${run}: ${count} files in the report directory, expected two: ${all}")
    endif()

    # A report that cannot be written fails the run, not a test.
    set(run "gtest probe with a missing report directory")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ZEMBRIX_REPORT_DIR=${WORK}/no/such/dir --unset=ZEMBRIX_SUPPRESSIONS
                            ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=Probe.Clean
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    expect_status(1)
    expect("the clean test passes" "\\[       OK \\] Probe\\.Clean \\(")
    expect("the write failure said" "Zembrix: the report could not be written: [^\n]*no/such/dir")

    # Unsuppressed, the Suppressible suite's leaks fail it.
    set(run "gtest probe, Suppressible suite alone")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEMBRIX_SUPPRESSIONS
                            ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=Suppressible.*
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    expect_status(1)
    expect("the test's leak fails it" "\\[  FAILED  \\] Suppressible\\.Leak \\(")
    expect("the sweep's leak fails it" "\\[  FAILED  \\] Suppressible\\.Sweep \\(")
    expect("the sweep counts the leaking run" "\\[       OK \\] Suppressible\\.SweepAnswer \\(")

    # Suppressed: the same leaks pass, listed with their patterns. With a
    # report directory the process is one of a suite's: the pattern that
    # matched nothing is left to zembrix-report (the report says it matched
    # nothing), never listed as stale here.
    set(run "gtest probe with suppressions")
    if(FLAVOUR STREQUAL "site")
      set(test_pattern "*${source_name}:${suppressed_line}")
      set(sweep_pattern "*${source_name}:${swept_line}")
    else()
      set(test_pattern "*:0")
      set(sweep_pattern "nothing/else:1")
    endif()
    file(WRITE ${WORK}/suppressions.txt "# the probe's own leaks\n  ${test_pattern}  \n\n${sweep_pattern} # the sweep's\nnever/*\n")
    fresh_dir(suppressed_reports suppressed_reports)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ZEMBRIX_SUPPRESSIONS=${WORK}/suppressions.txt
                            ZEMBRIX_REPORT_DIR=${suppressed_reports}
                            ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=Suppressible.*:Probe.Leaks
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    foreach(test Leak Sweep SweepAnswer)
      expect("Suppressible.${test} passes" "\\[       OK \\] Suppressible\\.${test} \\(")
    endforeach()
    string(REPLACE "*" "\\*" test_regex "${test_pattern}")
    string(REPLACE "." "\\." test_regex "${test_regex}")
    expect("the suppressed leak listed with its pattern"
      "Suppressible\\.Leak: 1 block was still allocated after the test \\(now released\\), every one suppressed:\n[^\n]*suppressed by ${test_regex}\n")
    refuse("no stale pattern listed in a suite's process" "matched nothing")
    if(FLAVOUR STREQUAL "site")
      expect_status(1)
      expect("an unsuppressed leak still fails" "\\[  FAILED  \\] Probe\\.Leaks \\(")
      expect_report(${suppressed_reports} gtest located
        "suppressed=${source_name}:${suppressed_line}:${test_pattern}" site=${source_name}:${leak_line}:1
        "pattern=${test_pattern}:1" "pattern=never/*:0")
      expect_report(${suppressed_reports} sweep located
        "suppressed=${source_name}:${swept_line}:${sweep_pattern}" "pattern=${sweep_pattern}:2")
    else()
      # One pattern holds every place-less leak.
      expect_status(0)
      expect("every leak passes" "\\[       OK \\] Probe\\.Leaks \\(")
      expect_report(${suppressed_reports} gtest plain "pattern=*:0:2" "pattern=never/*:0")
    endif()

    # An unusable suppression file fails every test, naming it.
    file(WRITE ${WORK}/malformed.txt "third_party/*\nsrc/a.c\n")
    foreach(pair "malformed.txt|malformed\\.txt:2|: malformed" "missing.txt|missing\\.txt|: cannot read")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 file)
      list(GET pair 1 file_regex)
      list(GET pair 2 what)
      set(run "gtest probe with ${file}")
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ZEMBRIX_SUPPRESSIONS=${WORK}/${file}
                              ${EMULATOR} ${PROGRAM} --gtest_color=no --gtest_filter=Probe.Clean:Suppressible.Leak:Suppressible.Sweep
        OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
      expect_status(1)
      expect("a clean test fails, naming the file"
        "\\[ RUN      \\] Probe\\.Clean\n[^[]*Zembrix: [^\n]*${file_regex}${what}[^[]*\\[  FAILED  \\] Probe\\.Clean \\(")
      expect("the sweep runs nothing and says so"
        "\\[ RUN      \\] Suppressible\\.Sweep\n[^[]*the suppression file is unusable \\(it gave back -3\\)[^[]*${file_regex}")
      expect("every test fails" "\n 3 FAILED TESTS")
    endforeach()
  endif()
elseif(CASE STREQUAL "at_exit" OR CASE STREQUAL "at_exit_cxx")
  # A probe that hangs at exit must fail, not hold the run up until CTest's
  # own limit: the guard is far beyond a run's time, even under an emulator.
  set(hang_guard 300)
  if(CASE STREQUAL "at_exit")
    set(modes leak:3 clean:0 fail:7 wild:3 double:3 null:3 warnings-only:0 fatal-warning:3)
    if(POSIX)
      # A child forked with a block of its parent's live ends as it asked.
      list(APPEND modes fork:0)
    endif()
  else()
    set(modes static:0 leak:3 unsynced:3 threads:3)
  endif()
  foreach(mode_status IN LISTS modes)
    string(REPLACE ":" ";" pair ${mode_status})
    list(GET pair 0 mode)
    list(GET pair 1 status)
    set(run "${CASE} probe ${mode}")
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${mode} OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr RESULT_VARIABLE rc
      TIMEOUT ${hang_guard})
    set(out "${stdout}")
    if(rc MATCHES "timeout")
      set(failures "${failures}\n  ${run}: still running after ${hang_guard} s, taken for hung")
      continue()
    endif()
    expect_status(${status})
    expect("standard output flushed" "^host finished \\(${mode}\\)$")
    set(out "${stderr}")
    refuse("no sanitizer report" "Sanitizer")
    if(mode STREQUAL "leak")
      expect("the exit line" "Zembrix: 1 block was still allocated at exit; exit status 3\n")
      if(FLAVOUR STREQUAL "site")
        expect("the report" "File: [^\n]*${source_name}, line ${leak_line}, size 40\n")
      endif()
    elseif(mode MATCHES "^(wild|double|null)$")
      if(mode STREQUAL "null")
        expect("the warning, passed on" "Attempt to free Null pointer - ignored\\.\n")
        if(FLAVOUR STREQUAL "site")
          line_of(${SOURCE} "probe: null block" null_line)
          expect("the null block's place" "At: [^\n]*${source_name}: Line ${null_line}\n")
        endif()
      else()
        expect("the warning, passed on" "Wild pointer!\n")
      endif()
      expect("the exit line" "Zembrix: 1 release was refused during the run; exit status 3\n")
    elseif(mode STREQUAL "threads")
      expect("every refusal counted, on whichever thread"
        "^Zembrix: 100 releases were refused during the run; exit status 3\n$")
    elseif(mode STREQUAL "unsynced")
      expect("the C++ log stream flushed" "the host's own log line\n")
      expect("the exit line" "Zembrix: 1 block was still allocated at exit; exit status 3\n")
    elseif(mode STREQUAL "fatal-warning")
      # The warn procedure ended the process while the library (located:
      # inside its check, holding its lock) was calling it: the handler
      # says so on one line and runs no check.
      expect("one line from the handler"
        "\nZembrix: exit was called inside a warn procedure; no leak check at exit; exit status 3\n$")
      refuse("no second Zembrix line" "Zembrix:[^\n]*\n(.|\n)*Zembrix:")
    elseif(mode STREQUAL "warnings-only")
      expect("the warning, passed on" "Wild pointer!\n")
      refuse("warnings alone" "Zembrix:")
    else()
      refuse("nothing said on a clean exit" "Zembrix:|Memory|Wild")
    endif()
  endforeach()
  if(CASE STREQUAL "at_exit" AND WORK)
    # run_at_exit(name mode env...): the probe in `mode` with the settings
    # given, standard error in `out`.
    # With `cwd` set, the probe starts there; `arguments` follow the mode.
    function(run_at_exit name mode)
      set(run "at_exit probe ${mode}, ${name}" PARENT_SCOPE)
      set(where "")
      if(cwd)
        set(where WORKING_DIRECTORY ${cwd})
      endif()
      execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZEMBRIX_REPORT_DIR --unset=ZEMBRIX_SUPPRESSIONS ${ARGN}
                              ${EMULATOR} ${PROGRAM} ${mode} ${arguments}
        ${where} OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr RESULT_VARIABLE status TIMEOUT ${hang_guard})
      set(out "${stderr}" PARENT_SCOPE)
      set(rc "${status}" PARENT_SCOPE)
    endfunction()

    fresh_dir(at_exit_reports reports)
    run_at_exit("report directory" leak ZEMBRIX_REPORT_DIR=${reports})
    expect_status(3)
    if(FLAVOUR STREQUAL "site")
      expect("the summary by site ends the message"
        "exit status 3\nZembrix: 1 block [^\n]* at 1 site; the largest:\n  40 bytes in 1 block at [^\n]*${source_name}:${leak_line}, in at exit\n$")
      expect_report(${reports} at-exit located site=${source_name}:${leak_line}:1)
    else()
      expect_report(${reports} at-exit plain "placeless=at exit:")
    endif()

    # A long report: the first lines, how many more were folded, the sites.
    run_at_exit(bounded many)
    expect_status(3)
    string(REGEX MATCHALL "File: [^\n]*\n" detail_lines "${out}")
    list(LENGTH detail_lines detail_count)
    if(FLAVOUR STREQUAL "site")
      line_of(${SOURCE} "probe: many leaked here" many_line)
      if(NOT detail_count EQUAL 100)
        set(failures "${failures}\n  ${run}: ${detail_count} detail lines written, expected the 100 kept")
      endif()
      expect("the folded lines counted" "\n\\(201 more detail lines folded into their sites\\)\n")
      expect("the sites, largest first"
        "exit status 3\nZembrix: 301 blocks \\(45190 bytes known\\) still allocated at 2 sites; the largest:\n  45150 bytes in 300 blocks at [^\n]*${source_name}:${many_line}, in at exit\n  40 bytes in 1 block at [^\n]*${source_name}:${leak_line}, in at exit\n$")
    else()
      if(NOT detail_count EQUAL 0)
        set(failures "${failures}\n  ${run}: ${detail_count} detail lines from the plain library")
      endif()
      expect("the count" "Zembrix: 301 blocks were still allocated at exit; exit status 3\n")
    endif()

    # Refused releases: in the report by kind and place, with their count.
    foreach(pair "double|wild|probe: released twice" "null|null|probe: null block")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 mode)
      list(GET pair 1 refusal)
      list(GET pair 2 marker)
      fresh_dir(at_exit_${mode}_reports reports)
      run_at_exit("report directory" ${mode} ZEMBRIX_REPORT_DIR=${reports})
      expect_status(3)
      if(FLAVOUR STREQUAL "site")
        line_of(${SOURCE} "${marker}" refused_line)
        expect_report(${reports} at-exit located refusals=1 refused=${refusal}:${source_name}:${refused_line}:1)
      else()
        expect_report(${reports} at-exit plain refusals=1 "refused_placeless=${refusal}:during the run:1")
      endif()
      # A run whose only fault is the refused release fails the merge too.
      if(REPORT_TOOL)
        execute_process(COMMAND ${REPORT_TOOL} --no-symbolize ${reports}
          OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
        set(run "zembrix-report over the at_exit probe's ${mode} report")
        expect_status(1)
        expect("the refusal in the summary" "\n  refused  release refused 1 time \\(")
      endif()
    endforeach()

    fresh_dir(at_exit_clean reports)
    run_at_exit("report directory" clean ZEMBRIX_REPORT_DIR=${reports})
    expect_status(0)
    expect_report(${reports} at-exit ${library})

    run_at_exit("report directory missing" clean ZEMBRIX_REPORT_DIR=${WORK}/no/such/dir)
    expect_status(3)
    expect("the write failure said" "Zembrix: the report could not be written: [^\n]*no/such/dir")

    if(FLAVOUR STREQUAL "site")
      set(pattern "*${source_name}:${leak_line}")
    else()
      set(pattern "*:0")
    endif()
    file(WRITE ${WORK}/at_exit_suppressions.txt "${pattern}\nnever/* # stale\n")
    run_at_exit(suppressed leak ZEMBRIX_SUPPRESSIONS=${WORK}/at_exit_suppressions.txt)
    expect_status(0)
    string(REPLACE "*" "\\*" pattern_regex "${pattern}")
    string(REPLACE "." "\\." pattern_regex "${pattern_regex}")
    expect("the suppressed leak listed with its pattern"
      "Zembrix: 1 block was still allocated at exit, every one suppressed:\n[^\n]*suppressed by ${pattern_regex}\n")
    expect("the stale pattern listed" "at_exit_suppressions\\.txt:2 matched nothing in this process: never/\\*\n")
    refuse("no exit line for a suppressed leak" "still allocated at exit; exit status")

    # Set but empty is unset: no report (none in the current directory), no
    # suppressions, and the stale verdict is said.
    fresh_dir(at_exit_empty cwd)
    run_at_exit("report directory empty" leak ZEMBRIX_REPORT_DIR= ZEMBRIX_SUPPRESSIONS=${WORK}/at_exit_suppressions.txt)
    expect_status(0)
    expect("the stale pattern listed" "at_exit_suppressions\\.txt:2 matched nothing in this process: never/\\*\n")
    expect_no_files(${cwd})
    run_at_exit("suppressions empty" leak ZEMBRIX_SUPPRESSIONS=)
    expect_status(3)
    expect("the leak fails" "Zembrix: 1 block was still allocated at exit; exit status 3\n")
    refuse("no file read" "suppression")
    expect_no_files(${cwd})

    # Relative paths are the start directory's, whatever directory the
    # program is in when the check runs.
    fresh_dir(at_exit_start cwd)
    file(MAKE_DIRECTORY ${cwd}/reports ${cwd}/elsewhere ${cwd}/elsewhere/reports)
    file(WRITE ${cwd}/relative.txt "${pattern}\nnever/*\n")
    set(arguments elsewhere)
    run_at_exit("relative paths" chdir ZEMBRIX_REPORT_DIR=reports ZEMBRIX_SUPPRESSIONS=relative.txt)
    unset(arguments)
    expect_status(0)
    expect("the suppressed leak listed with its pattern"
      "Zembrix: 1 block was still allocated at exit, every one suppressed:\n[^\n]*suppressed by ${pattern_regex}\n")
    if(FLAVOUR STREQUAL "site")
      expect_report(${cwd}/reports at-exit located "suppressed=${source_name}:${leak_line}:${pattern}")
    else()
      expect_report(${cwd}/reports at-exit plain "pattern=*:0:1")
    endif()
    expect_no_files(${cwd}/elsewhere/reports)
    unset(cwd)

    file(WRITE ${WORK}/at_exit_malformed.txt "ok/*\n\n  src/a.c:12x\n")
    run_at_exit(malformed clean ZEMBRIX_SUPPRESSIONS=${WORK}/at_exit_malformed.txt)
    expect_status(3)
    expect("the file and line named" "at_exit_malformed\\.txt:3: malformed")
    run_at_exit(unreadable clean ZEMBRIX_SUPPRESSIONS=${WORK}/no_such_file.txt)
    expect_status(3)
    expect("the file named" "no_such_file\\.txt: cannot read")
  endif()
elseif(CASE STREQUAL "new_gtest")
  set(run "new.h gtest probe")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_color=no OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  expect_status(1)
  # Each leaking test fails on its own, naming (located library) the line of
  # its allocation; the clean one passes.
  foreach(pair LeaksATrackedObject:tracked LeaksAContainer:container LeaksAMakeUniqueResult:unique)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 test)
    list(GET pair 1 marker)
    expect("${test} fails with the count"
      "\\[ RUN      \\] NewProbe\\.${test}\n[^[]*Zembrix: 1 block was still allocated after the test \\(now released\\)[^[]*\\[  FAILED  \\] NewProbe\\.${test} \\(")
    if(FLAVOUR STREQUAL "site")
      line_of(${SOURCE} "probe: ${marker} leaked here" marked)
      expect("${test} names its line ${marked}"
        "NewProbe\\.${test}\n[^[]*File: [^\n]*${source_name}, line ${marked}, size [0-9]+\n[^[]*\\[  FAILED  \\] NewProbe\\.${test}")
    endif()
  endforeach()
  expect("clean test passes" "\\[       OK \\] NewProbe\\.Clean \\(")
  expect("three tests fail in all" "\n 3 FAILED TESTS")
  if(NOT FLAVOUR STREQUAL "site")
    refuse("no located report from the plain library" "File: ")
  endif()
else()
  message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()

if(failures)
  message(FATAL_ERROR "${PROGRAM}:${failures}\n--- last output:\n${out}")
endif()
message(STATUS "${PROGRAM}: as expected")

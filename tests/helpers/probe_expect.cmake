# What the helper-probe scripts judge a run by: `out` (its output), `rc`
# (its exit status) and `run` (its name) set by the caller, each miss added
# to `failures`, which the script reports at its end.
# Functions, not macros: a macro's arguments would be parsed a second time
# and lose the regular expressions' backslashes.
set(failures "")
function(expect what regex)
  if(NOT "${out}" MATCHES "${regex}")
    set(failures "${failures}\n  ${run}: ${what}" PARENT_SCOPE)
  endif()
endfunction()
function(refuse what regex)
  if("${out}" MATCHES "${regex}")
    set(failures "${failures}\n  ${run}: ${what}" PARENT_SCOPE)
  endif()
endfunction()
function(expect_status status)
  if(NOT rc STREQUAL "${status}")
    set(failures "${failures}\n  ${run}: exit status ${rc}, expected ${status}" PARENT_SCOPE)
  endif()
endfunction()

# A fresh, empty directory under WORK.
function(fresh_dir name result)
  file(REMOVE_RECURSE ${WORK}/${name})
  file(MAKE_DIRECTORY ${WORK}/${name})
  set(${result} ${WORK}/${name} PARENT_SCOPE)
endfunction()

# The number of the line of source file `path` that carries `marker` (a
# comment marking a leaking allocation or a refused release).
function(line_of path marker result)
  file(STRINGS ${path} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${marker}")
      set(${result} ${number} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

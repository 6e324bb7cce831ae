#!/bin/sh
# The emulator of a cross build with tests: runs one Windows program under
# wine64 in the prefix named by WINEPREFIX. The prefix's server is asked to
# stay for 20 s after its last program ends: shut down and started again
# between two tests, Wine spends seconds bringing its services back up for
# each program, a fraction of a second otherwise. (Asking a running server
# changes nothing.)
"${ZEMBRIX_WINESERVER}" -p20 >/dev/null 2>&1
"${ZEMBRIX_WINE64}" "$@"
status=$?
# Status 134 is the wine64 process itself aborting (SIGABRT), which no
# Windows program's exit gives: a Windows abort() exits with 3. It was seen
# once in 652 tests, as "Inconsistency detected by ld.so: dl-fini.c: 87:
# _dl_fini: Assertion ... failed!" after the program had passed, the Linux
# loader's teardown of Wine's own process. That run says nothing of the
# program, so it is run once more; its output then appears twice.
if [ "$status" -eq 134 ]; then
  echo "wine-run.sh: wine64 itself aborted (status 134); running the program once more" >&2
  "${ZEMBRIX_WINE64}" "$@"
  status=$?
fi
exit "$status"

#!/bin/sh
# The emulator of a cross build with tests: runs one Windows program under
# wine64 in the prefix named by WINEPREFIX. The prefix's server is asked to
# stay for 20 s after its last program ends: shut down and started again
# between two tests, Wine spends seconds bringing its services back up for
# each program, a fraction of a second otherwise. (Asking a running server
# changes nothing.)
"${ZEMBRIX_WINESERVER}" -p20 >/dev/null 2>&1
exec "${ZEMBRIX_WINE64}" "$@"

#!/bin/sh
# The line an isolated sweep gives for running a crashed run again, handed
# to a shell as a user pastes it: it must give back the program's very
# arguments, whatever their bytes, and run nothing of theirs.
#   check_again_line.sh PROBE WORK_DIR
probe=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
long=$(printf '%05000d' 7)
nl='
'
bad=$(printf 'caf\351 \377')
# shellcheck disable=SC2016
set -- plain "two words" "it's" '"double"' "a${nl}b" "$bad" '' '$(touch injected)' '`touch injected`' \
    '$HOME' '\' '*' ';touch injected' "--x=$long"
"$probe" "$@" >line.out 2>probe.err || { echo "probe failed"; cat probe.err; exit 1; }
# The settings, then the program as it was started.
expect="ZEMBRIX_SWEEP_FROM=1 ZEMBRIX_SWEEP_RUNS=1 $probe "
line=$(cat line.out; echo x)
line=${line%x}
case $line in
"$expect"*) ;;
*) echo "the line does not start with the settings and the program: $line"; exit 1 ;;
esac
line=${line#"$expect"}
# One line end, after everything.
case $line in
*"$nl") line=${line%"$nl"} ;;
*) echo "the line does not end with a line end"; exit 1 ;;
esac
n=0
for arg in "$@"; do
    n=$((n + 1))
    printf '%s\n' "$arg" >"want.$n"
done
eval "set -- $line" || { echo "the shell could not read the line"; exit 1; }
[ "$#" -eq "$n" ] || { echo "the shell read $# arguments, not $n"; exit 1; }
i=0
for arg in "$@"; do
    i=$((i + 1))
    printf '%s\n' "$arg" >"got.$i"
    cmp -s "want.$i" "got.$i" || { echo "argument $i differs:"; head -c 200 "got.$i"; exit 1; }
done
[ ! -e injected ] || { echo "the line ran a command of an argument's"; exit 1; }
echo "the line gives back $n arguments"

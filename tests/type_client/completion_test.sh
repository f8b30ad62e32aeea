#!/bin/bash
# The bash completion of tapwick-type: options, layouts with a variant after the colon, and key names
# within a chord. Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1"
failures=0
expect() {  # LINE WORD: completing LINE offers WORD
  COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
  _tapwick_type
  if [[ " ${COMPREPLY[*]} " != *" $2 "* ]]; then
    echo "completing '$1' offered '${COMPREPLY[*]}', not '$2'"
    failures=$((failures + 1))
  fi
}
expect "tapwick-type --la" --layout
expect "tapwick-type --layout d" de
expect "tapwick-type --layout de:no" nodeadkeys
expect "tapwick-type --keys ctrl+alt+del" ctrl+alt+delete
expect "tapwick-type --keys enter f1" f12
expect "tapwick-type --delay " 10ms
[ "$failures" -eq 0 ] && echo "completion: all offered"
exit "$failures"

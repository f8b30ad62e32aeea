#!/bin/bash
# The bash completion of tapwick-type: options, layouts with a variant after the colon, key names
# within a chord, and the keyboards a stand-in tapwick-type's status lists. Usage: completion_test.sh
# COMPLETION_FILE
set -u
source "$1"
failures=0
offered() {  # LINE: what completing LINE offers
  COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
  _tapwick_type
  echo "${COMPREPLY[*]}"
}
same() {  # LINE OFFER: completing LINE offers exactly OFFER
  local got
  got=$(offered "$1")
  if [ "$got" != "$2" ]; then
    echo "completing '$1' offered '$got', not '$2'"
    failures=$((failures + 1))
  fi
}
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
expect "tapwick-type --key" --keyboard

# A stand-in for tapwick-type --status, answering as a tapwick with one keyboard, or with three at
# the socket /three.
stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
cat >"$stand_in/tapwick-type" <<'EOF'
#!/bin/bash
case "$*" in
  "--status") echo "holder=none layout=us pace=10ms waiting=0" ;;
  "--socket /three --status" | "--socket=/three --status")
    echo "holder=none layout=us pace=10ms waiting=0 keyboard=0-0-0 keyboards=0-0-0=192.0.2.15:50712,0-0-1=none,0-0-2=unknown" ;;
  *) exit 5 ;;
esac
EOF
chmod +x "$stand_in/tapwick-type"
PATH="$stand_in:$PATH"
same "tapwick-type --keyboard " "0-0-0"
same "tapwick-type --socket /three --keyboard " "0-0-0 0-0-1 0-0-2"
same "tapwick-type --socket=/three --keyboard 0-0-2" "0-0-2"
same "tapwick-type --socket /none --keyboard " ""
[ "$failures" -eq 0 ] && echo "completion: all offered"
exit "$failures"

#!/usr/bin/env bash
# The agent's template unit and manual page as systemd and man read them:
#   unit_test.sh SOURCE_DIR
# `systemd-analyze verify` prints nothing for an instance of the unit (naming the agent where the
# source tree has it, and finding the manual page its Documentation= names), `systemd-analyze
# security` rates it at most 2.0, and the manual page renders without a warning.
set -euo pipefail

source_dir=$1
command -v systemd-analyze >/dev/null || { echo "skip: no systemd-analyze"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

unit="$work/tapwick-attach@192.0.2.10.service"
sed "s|@sbindir@|$source_dir/src/host_agent|g" "$source_dir/packaging/tapwick-attach@.service.in" >"$unit"
mkdir -p "$work/man/man8"
cp "$source_dir/packaging/man/tapwick-attach.8" "$work/man/man8/"

fail() {
	echo "FAIL: $*"
	exit 1
}

verify=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

security=$(cd "$work" && systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
	fail "systemd-analyze security: $security"
exposure=$(printf '%s\n' "$security" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no exposure level in: $security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"

man_warnings=$(MANWIDTH=80 man --warnings -l "$source_dir/packaging/man/tapwick-attach.8" 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "man --warnings: $man_warnings"

echo "verify: no findings; exposure $exposure; manual page renders cleanly"

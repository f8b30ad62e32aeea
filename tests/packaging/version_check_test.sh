#!/usr/bin/env bash
# scripts/check-package-version against packages made here, case by case:
#   version_check_test.sh CHECK
# Each case builds a package of a version with a changelog whose first two entries are given, and
# checks whether the script lets it through for the version asked.
set -uo pipefail
check=$1
for tool in dpkg-deb dpkg-parsechangelog; do
	command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

entry() {
	printf '%s (%s) bookworm; urgency=medium\n\n  * A change.\n\n -- A <a@example.org>  Mon, 04 Jan 2027 18:00:00 +0000\n\n' "$1" "$2"
}

# package NAME VERSION NEWEST_ENTRY PREVIOUS_ENTRY: a .deb of NAME at VERSION whose changelog begins
# with those entries, each "PACKAGE VERSION" (the second may be empty); prints its path.
package() {
	local tree=$work/$1-$2-$RANDOM
	mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/$1"
	printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: A <a@example.org>\nDescription: d\n' "$1" "$2" \
		>"$tree/DEBIAN/control"
	{
		# shellcheck disable=SC2086 # "PACKAGE VERSION" are two words
		entry $3
		# shellcheck disable=SC2086
		[ -z "$4" ] || entry $4
	} | gzip -9n >"$tree/usr/share/doc/$1/changelog.gz"
	dpkg-deb -b "$tree" "$tree.deb" >/dev/null
	echo "$tree.deb"
}

# expect NAME STATUS VERSION DEB...: the check of the packages for VERSION ends with STATUS.
expect() {
	local name=$1 want=$2
	shift 2
	"$check" "$@" 2>"$work/err"
	local got=$?
	if [ "$got" = "$want" ]; then
		echo "ok   $name"
		passed=$((passed + 1))
	else
		echo "FAIL $name: status $got, expected $want; said: $(cat "$work/err")"
		failures=$((failures + 1))
	fi
}

expect both_packages_of_the_version_with_their_entries 0 0.4.0 \
	"$(package tapwick 0.4.0 "tapwick 0.4.0" "tapwick 0.3.0")" \
	"$(package tapwick-attach 0.4.0 "tapwick-attach 0.4.0" "tapwick-attach 0.3.0")"
expect a_first_release_has_no_entry_below 0 0.1.0 "$(package tapwick 0.1.0 "tapwick 0.1.0" "")"
expect a_new_version_without_its_entry 1 0.4.0 "$(package tapwick 0.4.0 "tapwick 0.3.0" "tapwick 0.2.0")"
expect changes_added_under_a_version_given_out 1 0.3.0 "$(package tapwick 0.3.0 "tapwick 0.3.0" "tapwick 0.3.0")"
expect an_entry_older_than_the_one_below 1 0.3.0 "$(package tapwick 0.3.0 "tapwick 0.3.0" "tapwick 0.3.1")"
expect another_packages_entry 1 0.4.0 "$(package tapwick 0.4.0 "tapwick-attach 0.4.0" "tapwick 0.3.0")"
expect one_package_of_another_version 1 0.4.0 \
	"$(package tapwick 0.4.0 "tapwick 0.4.0" "tapwick 0.3.0")" \
	"$(package tapwick-attach 0.3.0 "tapwick-attach 0.3.0" "tapwick-attach 0.2.0")"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]

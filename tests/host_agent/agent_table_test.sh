#!/usr/bin/env bash
# The host agent's decisions, case by case, against a fake usbip tool on a fake clock:
#   agent_table_test.sh SHELL AGENT     (SHELL: the command that runs the agent, e.g. "busybox sh")
# Each case sets what the tool answers, runs the agent until the case's end (where the clock sends it
# a signal) or until it gives up, and compares what it wrote, when it attached and detached, and
# its exit status.
set -uo pipefail

shell=$1
agent=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v "${shell%% *}" >/dev/null || { echo "skip: no ${shell%% *}"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

# setup ANSWERS END [SIGNAL]: a fresh fake host with vhci-hcd loaded and no device attached.
setup() {
	export FAKE=$work/$case_name
	mkdir -p "$FAKE/bin"
	ln -s "$here/fake/usbip" "$here/fake/modprobe" "$here/fake/udevadm" "$here/fake/systemd-notify" "$FAKE/bin/"
	echo 0 >"$FAKE/now"
	echo "$1" >"$FAKE/answers"
	echo "$2" >"$FAKE/end"
	echo "${3:-TERM}" >"$FAKE/signal"
	: >"$FAKE/ports"
	: >"$FAKE/vanish"
	: >"$FAKE/calls"
	: >"$FAKE/last"
	: >"$FAKE/port_calls"
	: >"$FAKE/sleeps"
	: >"$FAKE/monitors"
	: >"$FAKE/notify"
	: >"$FAKE/unheard"
	touch "$FAKE/vhci"
}

# run SERVER [BUS_ID]: the agent, with the fakes first on a PATH that has no real usbip, outside
# systemd unless the case sets NOTIFY_SOCKET, reading vhci-hcd's status where the fake kernel writes
# it unless the case sets AGENT_SYSFS.
run() {
	TAPWICK_ATTACH_CLOCK=$here/fake/clock TAPWICK_ATTACH_SYSFS=${AGENT_SYSFS:-$FAKE/sys} PATH=$FAKE/bin:/usr/bin:/bin \
		NOTIFY_SOCKET=${NOTIFY_SOCKET:-} timeout 120 $shell "$agent" "$@" 2>"$FAKE/stderr"
	status=$?
}

# expect STATUS LOG CALLS: LOG is the agent's whole standard error, CALLS its attaches and detaches
# with their times, both one item a line.
expect() {
	local problems=""
	[ "$status" = "$1" ] || problems+="  exit status $status, expected $1"$'\n'
	[ "$(cat "$FAKE/stderr")" = "$2" ] ||
		problems+="  log:"$'\n'"$(cat "$FAKE/stderr")"$'\n'"  expected:"$'\n'"$2"$'\n'
	[ "$(cat "$FAKE/calls")" = "$3" ] ||
		problems+="  calls:"$'\n'"$(cat "$FAKE/calls")"$'\n'"  expected:"$'\n'"$3"$'\n'
	if [ -n "$problems" ]; then
		echo "FAIL $case_name ($shell)"
		printf '%s' "$problems"
		failures=$((failures + 1))
	else
		echo "ok   $case_name"
		passed=$((passed + 1))
	fi
}

# port_asked_at_most N: the agent ran `usbip port` N times at most over the case; more is added to
# its status, so that expect reports it.
port_asked_at_most() {
	local asked
	asked=$(wc -l <"$FAKE/port_calls")
	[ "$asked" -le "$1" ] || status="$status (usbip port asked $asked times in $(cat "$FAKE/end") s)"
}

# The prefix and the refusal every case shares.
a="tapwick-attach:"
refused="usbip: error: Attach Request for 0-0-0 failed - Request Failed"
# The log of a device that went once and was attached again on its port.
lost_once="$a attached 0-0-0 of 192.0.2.10 on port 0
$a 0-0-0 of 192.0.2.10 is gone from port 0
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0"

case_name=attaches_at_start_and_detaches_its_port_on_sigterm
setup ok 10
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
10 detach 0"

# A bus id after the server's last colon, as a unit's instance gives it; the unit's empty BUS_ID
# is none; an IPv6 address's last part is no bus id.
row=0
for named in "192.0.2.10:0-0-2" "192.0.2.10:0-0-2 0-0-2" "192.0.2.10:0-0-2 ''" "fe80::1:0-0-2" "fe80::1 0-0-2"; do
	row=$((row + 1))
	case_name="the_bus_id_is_0-0-2_in_row_${row}_${named//[^0-9a-z-]/_}"
	setup ok 10
	eval "run $named"
	server=${named%%:0-0-2*}
	server=${server% 0-0-2}
	expect 0 "$a attached 0-0-2 of $server on port 0
$a detached 0-0-2 of $server from port 0" "0 attach
10 detach 0"
done

case_name=two_different_bus_ids_are_refused
setup ok 10
run 192.0.2.10:0-0-2 0-0-1
expect 2 "tapwick-attach: 192.0.2.10:0-0-2 names the bus id 0-0-2, and BUS_ID is 0-0-1: name one" ""

# While the device holds, the agent waits on the kernel's USB events: in two virtual minutes it
# starts one monitor and sleeps not once, and asks `usbip port` only at start, once the device is
# attached, and when it stops.
case_name=a_held_device_starts_no_process_while_nothing_changes
setup ok 120
run 192.0.2.10
port_asked_at_most 4
[ "$(wc -l <"$FAKE/monitors")" -eq 1 ] || status="$status ($(wc -l <"$FAKE/monitors") monitors started)"
[ ! -s "$FAKE/sleeps" ] || status="$status (slept: $(tr '\n' ' ' <"$FAKE/sleeps"))"
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
120 detach 0"

# Without udevadm, polling `usbip port` would cost a process and a read of the USB name database
# each second: the agent reads vhci-hcd's status instead each second, and asks the tool only at
# start, once the device is attached, and when it stops.
case_name=without_udevadm_a_held_device_is_watched_through_vhci_status_not_usbip_port
setup ok 120
rm "$FAKE/bin/udevadm"
run 192.0.2.10
port_asked_at_most 4
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
120 detach 0"

case_name=sigint_stops_it_as_sigterm_does
setup ok 4 INT
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
4 detach 0"

case_name=a_refusal_while_another_host_holds_it_is_retried_with_back_off
setup "busy busy ok" 10
run 192.0.2.10
expect 0 "$a attach failed ($refused); retrying in 1 s
$a attach failed ($refused); retrying in 2 s
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
1 attach
3 attach
10 detach 0"

# The kernel lists the port once the device is enumerated: not someone else's device meanwhile.
case_name=an_attached_device_is_waited_for_until_its_port_is_listed
setup "slow" 6
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
6 detach 0"

case_name=an_attach_whose_port_is_never_listed_counts_as_failed
setup "never ok" 14
run 192.0.2.10
expect 0 "$a attach failed (usbip attach succeeded, but no vhci port showed 0-0-0 of 192.0.2.10 within 10 s); retrying in 1 s
$a attached 0-0-0 of 192.0.2.10 on port 1
$a detached 0-0-0 of 192.0.2.10 from port 1" "0 attach
11 attach
14 detach 1"

case_name=sigterm_while_its_device_is_enumerated_detaches_it_once_listed
setup "slow" 1
run 192.0.2.10
expect 0 "$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
2 detach 0"

# Gone after 30 s, the attach had not held a minute: the next one waits the back-off's step. Gone
# again after 69 s: attached again at once.
case_name=a_device_that_disappears_is_attached_again
setup ok 105
echo "30:0 100:0" >"$FAKE/vanish"
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a 0-0-0 of 192.0.2.10 is gone from port 0
$a attached 0-0-0 of 192.0.2.10 on port 0
$a 0-0-0 of 192.0.2.10 is gone from port 0
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
31 attach
100 attach
105 detach 0"

# Unreachable: the wait doubles up to 30 s. Once an attach has held a minute, a failure waits 1 s.
case_name=an_unreachable_server_backs_off_to_30_s_and_a_held_attach_resets_it
setup "down down down down down down down ok down ok" 166
echo "160:0" >"$FAKE/vanish"
run 192.0.2.10
down="attach failed (usbip: error: tcp connect); retrying in"
expect 0 "$a $down 1 s
$a $down 2 s
$a $down 4 s
$a $down 8 s
$a $down 16 s
$a $down 30 s
$a $down 30 s
$a attached 0-0-0 of 192.0.2.10 on port 0
$a 0-0-0 of 192.0.2.10 is gone from port 0
$a $down 1 s
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
1 attach
3 attach
7 attach
15 attach
31 attach
61 attach
91 attach
160 attach
161 attach
166 detach 0"

# The server lists 0-0-0 but not BUS_ID: after ten minutes of that the agent gives up, also for a
# bus id that is a prefix of one offered.
never_offered() {
	case_name=$1
	local busid=$2
	setup unknown 10000
	run 192.0.2.10 "$busid"
	local unknown="attach failed (usbip: error: Attach Request for $busid failed - Request Failed; 192.0.2.10 offers 0-0-0, not $busid); retrying in"
	local expected_log="$a $unknown 1 s
$a $unknown 2 s
$a $unknown 4 s
$a $unknown 8 s
$a $unknown 16 s"
	local expected_calls=$'0 attach\n1 attach\n3 attach\n7 attach\n15 attach'
	for t in $(seq 31 30 571); do
		expected_log+=$'\n'"$a $unknown 30 s"
		expected_calls+=$'\n'"$t attach"
	done
	expect 1 "$expected_log
$a 192.0.2.10 has not offered $busid for 601 s (it offers 0-0-0): usbip: error: Attach Request for $busid failed - Request Failed" "$expected_calls
601 attach"
}
never_offered a_bus_id_never_offered_ends_it_after_ten_minutes_with_the_tools_words 1-1
never_offered a_bus_id_that_is_a_prefix_of_an_offered_one_is_not_offered 0-0

# Five minutes unoffered, then attached; gone after ten minutes and unoffered again: the ten
# minutes count from the new refusal, not from the first.
case_name=a_good_attach_resets_the_unoffered_clock
setup "unknown unknown unknown unknown unknown ok unknown" 1000
echo "700:0" >"$FAKE/vanish"
run 192.0.2.10 1-1
unknown="attach failed (usbip: error: Attach Request for 1-1 failed - Request Failed; 192.0.2.10 offers 0-0-0, not 1-1); retrying in"
expected_log="$a $unknown 1 s
$a $unknown 2 s
$a $unknown 4 s
$a $unknown 8 s
$a $unknown 16 s
$a attached 1-1 of 192.0.2.10 on port 0
$a 1-1 of 192.0.2.10 is gone from port 0"
expected_calls=$'0 attach\n1 attach\n3 attach\n7 attach\n15 attach\n31 attach'
t=700
for wait in 1 2 4 8 16 30 30 30 30 30 30 30 30 30; do
	expected_log+=$'\n'"$a $unknown $wait s"
	expected_calls+=$'\n'"$t attach"
	t=$((t + wait))
done
expect 0 "$expected_log" "$expected_calls"

# A monitor that cannot listen (no netlink socket in a sandbox) is given up for looking each second.
case_name=a_monitor_that_cannot_listen_gives_way_to_looking_each_second
setup ok 40
touch "$FAKE/no_uevents"
echo "30:0" >"$FAKE/vanish"
run 192.0.2.10
[ "$(wc -l <"$FAKE/monitors")" -eq 1 ] || status="$status ($(wc -l <"$FAKE/monitors") monitors started)"
expect 0 "$lost_once" "0 attach
31 attach
40 detach 0"

# The device leaves while the monitor starts, before it listens: no event will tell of it, and the
# agent's look at its port once the monitor listens does.
case_name=a_device_that_leaves_before_the_monitor_listens_is_attached_again
setup ok 10
echo 0 >"$FAKE/unheard"
run 192.0.2.10
expect 0 "$lost_once" "0 attach
1 attach
10 detach 0"

# A stop signal before the agent has seen its device go: the port it held is not detached, whether
# it is free or holds the same device attached again by someone else.
case_name=a_stop_right_after_its_device_left_detaches_nothing
setup ok 10
echo "10:0" >"$FAKE/vanish"
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0" "0 attach"

case_name=a_stop_right_after_someone_else_took_its_port_detaches_nothing
setup ok 10
echo "10:0+192.0.2.10+0-0-0" >"$FAKE/vanish"
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0" "0 attach"

# Where vhci-hcd's status cannot be read, only the tool's records tell its port from another: a stop
# right after another device took that port detaches nothing.
case_name=without_vhci_status_a_stop_right_after_another_device_took_its_port_detaches_nothing
setup ok 10
echo "10:0+198.51.100.7+1-1" >"$FAKE/vanish"
AGENT_SYSFS=$FAKE/unreadable run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0" "0 attach"

# systemd hears each line as the status, and a first one at once, before any attach, so that its
# status says from the start whether it holds the device. It is never told READY=1: the unit is
# ready once the agent runs, so that no boot waits for a server.
case_name=under_systemd_its_status_says_from_the_start_whether_it_holds_the_device
setup "busy ok" 10
echo "5:0" >"$FAKE/vanish"
NOTIFY_SOCKET=/run/systemd/notify run 192.0.2.10
notified=$(sort "$FAKE/notify")
expected_notify=$(printf '%s\n' "--status=not attached yet: attaching 0-0-0 of 192.0.2.10" \
	"--status=attach failed ($refused); retrying in 1 s" \
	"--status=attached 0-0-0 of 192.0.2.10 on port 0" "--status=0-0-0 of 192.0.2.10 is gone from port 0" \
	"--status=attached 0-0-0 of 192.0.2.10 on port 0" "--status=detached 0-0-0 of 192.0.2.10 from port 0" | sort)
[ "$notified" = "$expected_notify" ] || status="$status (told systemd: $notified)"
expect 0 "$a attach failed ($refused); retrying in 1 s
$a attached 0-0-0 of 192.0.2.10 on port 0
$a 0-0-0 of 192.0.2.10 is gone from port 0
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
1 attach
7 attach
10 detach 0"

case_name=sigterm_detaches_only_its_own_port
setup ok 5
echo "0 198.51.100.7 1-1" >"$FAKE/ports"
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 1
$a detached 0-0-0 of 192.0.2.10 from port 1" "0 attach
5 detach 1"

case_name=the_same_device_attached_by_someone_else_is_watched_never_detached
setup ok 10
echo "0 192.0.2.10 0-0-0" >"$FAKE/ports"
run 192.0.2.10
expect 0 "$a 0-0-0 of 192.0.2.10 is attached on port 0 by someone else; waiting for it to go" ""

case_name=once_someone_elses_attach_is_gone_it_attaches_its_own
setup ok 25
echo "0 192.0.2.10 0-0-0" >"$FAKE/ports"
echo "20:0" >"$FAKE/vanish"
run 192.0.2.10
expect 0 "$a 0-0-0 of 192.0.2.10 is attached on port 0 by someone else; waiting for it to go
$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "20 attach
25 detach 0"

# busybox runs its own modprobe, never the fake: these two cases would load the real module.
if [ "$($shell -c 'PATH=$0; command -v modprobe' "$here/fake")" = "$here/fake/modprobe" ]; then
case_name=vhci_hcd_missing_is_loaded
setup ok 3
rm "$FAKE/vhci"
touch "$FAKE/loadable"
run 192.0.2.10
expect 0 "$a attached 0-0-0 of 192.0.2.10 on port 0
$a detached 0-0-0 of 192.0.2.10 from port 0" "0 attach
3 detach 0"

case_name=vhci_hcd_that_cannot_be_loaded_ends_it
setup ok 3
rm "$FAKE/vhci"
run 192.0.2.10
expect 1 "$a cannot use vhci-hcd, the kernel's USB/IP client driver: libusbip: error: udev_device_new_from_subsystem_sysname failed; usbip: error: open vhci_driver; usbip: error: list imported devices" ""

else
	echo "skip vhci_hcd_missing_is_loaded, vhci_hcd_that_cannot_be_loaded_ends_it ($shell runs its own modprobe)"
fi

# --wait attaches nothing: it returns once a port holds the device (here from the fifth second on,
# as another agent attached it), and waits on while a port holds another device of the server.
case_name=wait_returns_once_a_port_holds_the_device
setup ok 30
echo "0 192.0.2.10 0-0-0 5" >"$FAKE/ports"
run --wait 192.0.2.10
[ "$(cat "$FAKE/now")" = 5 ] || status="$status (returned at $(cat "$FAKE/now") s)"
expect 0 "" ""

case_name=wait_waits_on_while_only_another_device_is_attached
setup ok 10
echo "0 192.0.2.10 1-1 0" >"$FAKE/ports"
run --wait 192.0.2.10
expect 143 "" ""

case_name=no_usbip_tool_ends_it
setup ok 3
rm "$FAKE/bin/usbip"
run 192.0.2.10
expect 1 "$a no usbip tool on PATH (Debian's package: usbip)" ""

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]

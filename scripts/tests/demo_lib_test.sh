#!/usr/bin/env bash
# Checks scripts/lib/demo.sh's failure paths: a demonstration whose peer could not start shows
# the peer's last lines before its FAILED line; a process already waited for is not shown; a
# missing command, or a program not built, is named; the sbin folders are searched; the
# temporary folder is removed.
# Usage: demo_lib_test.sh   (status 0 when every check holds)
set -uo pipefail
lib=$(cd "$(dirname "$0")/../lib" && pwd)/demo.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
problems=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "problem: $what"
    problems=$((problems + 1))
  fi
}

# A demonstration with a peer that ends at once (as a missing program does), one that runs on
# without getting ready, and one that did its job and was waited for.
cat > "$tmp/failing-demo" <<SCRIPT
set -euo pipefail
. "$lib"
demo_begin libtest
echo "\$work" > "$tmp/work"
start helper sh -c 'echo the helper did its job'
wait_exit 10 "\$pid" "the helper's end"
start server sh -c 'echo first line; echo "server: cannot bind"; exit 3'
start hanging sh -c 'echo waiting for ever; exec sleep 30'
wait_until 1 "the server's start" test -e "$tmp/never"
SCRIPT
status=0
TMPDIR=$tmp timeout 30 env PATH=/usr/bin:/bin bash "$tmp/failing-demo" > "$tmp/out" 2>&1 \
  || status=$?
cat "$tmp/out"
check "the demonstration's status is 1 (it was $status)" [ "$status" -eq 1 ]
# From the first peer's heading to the FAILED line, the process ids made the same.
sed -En '/^--- /,/^FAILED/ { s/\(pid [0-9]+\)/(pid N)/; p }' "$tmp/out" > "$tmp/shown"
cat > "$tmp/expected" <<'TEXT'
--- server (pid N) ended with status 3; the last lines of its output:
first line
server: cannot bind
--- hanging (pid N) still runs; the last lines of its output:
waiting for ever
FAILED: the server's start did not happen within 1 s
TEXT
check "the peers' last lines come before the FAILED line" diff "$tmp/expected" "$tmp/shown"
check "the helper, waited for, is not shown" bash -c "! grep -q helper '$tmp/out'"
closing="== The libtest demonstration is done: FAILED (status 1): the server's start did not"
check "the closing line names the failure" grep -qx "$closing happen within 1 s." "$tmp/out"
check "the temporary folder is removed" bash -c "[ ! -e \"\$(cat '$tmp/work')\" ]"

# A command that is not installed is named; one that Debian keeps in an sbin folder is found
# with a normal user's PATH.
status=0
env PATH=/usr/bin:/bin bash -c ". '$lib'; installed sh no-such-command-here" > "$tmp/out" 2>&1 \
  || status=$?
check "a missing command ends the demonstration (status $status)" [ "$status" -eq 1 ]
check "a missing command is named" grep -qx \
  "no-such-command-here is not installed here (scripts/setup installs it)" "$tmp/out"
check "the sbin folders come after a normal user's PATH" env PATH=/usr/bin:/bin \
  bash -c ". '$lib'; [ \"\$PATH\" = /usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin ]"

# A program that is not built is named with the demonstration that builds it.
mkdir -p "$tmp/thing/demo"
printf '. "%s"\nneed "%s/thing/program"\n' "$lib" "$tmp" > "$tmp/thing/demo/run-demo"
status=0
bash "$tmp/thing/demo/run-demo" > "$tmp/out" 2>&1 || status=$?
check "a program not built ends the demonstration (status $status)" [ "$status" -eq 1 ]
check "a program not built is named with what builds it" grep -qx "$tmp/thing/program is not \
built (scripts/demo thing, scripts/demo all or scripts/build builds it)" "$tmp/out"

[ "$problems" -eq 0 ] || exit 1
echo "every check holds"

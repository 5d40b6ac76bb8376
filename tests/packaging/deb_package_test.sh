#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a scratch root without installing it on
# the machine (dpkg-deb -x), checks the layout, the maintainer scripts and the unit
# (systemd-analyze verify against the scratch root), then runs the unpacked service and drives
# it with the unpacked client over a pipe folder of the test's own.
#   deb_package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/zundra-deb-test.XXXXXX)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then kill -KILL "$service_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $what"; failed=$((failed + 1)); fi
}

echo "== cpack"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -c "$deb" >"$work/contents"

echo "== layout"
for f in opt/zundra2/Zundra.Service opt/zundra2/ProxyHost/Zundra.ProxyHost opt/zundra2/zundra2ctl; do
  check "$f is an executable" test -x "$root/$f"
done
for f in opt/zundra2/Data/zunddb.ipdb lib/systemd/system/zundra2.service usr/share/bash-completion/completions/zundra2ctl; do
  check "$f is there" test -s "$root/$f"
done
check "usr/bin/zundra2ctl links to /opt/zundra2/zundra2ctl" test "$(readlink "$root/usr/bin/zundra2ctl")" = /opt/zundra2/zundra2ctl
check "every file belongs to root" bash -c "! awk '{print \$2}' '$work/contents' | grep -v '^root/root$'"
check "nothing outside the package's folders" bash -c \
  "! awk '{print \$6}' '$work/contents' | grep -Ev '^\./(\$|opt/|lib/\$|lib/systemd/|usr/\$|usr/bin/|usr/share/\$|usr/share/bash-completion/)'"
for s in postinst prerm postrm; do
  check "$s is an executable shell script" bash -c "test -x '$work/control/$s' && sh -n '$work/control/$s'"
done
check "postinst enables and starts nothing" bash -c "! grep -v '^ *#' '$work/control/postinst' | grep -Eq 'systemctl (enable|start)'"
check "the package names its library dependencies" grep -q '^Depends: .*libc6' "$work/control/control"
check "the completion script parses" bash -n "$root/usr/share/bash-completion/completions/zundra2ctl"
check "completion offers the nouns" bash -c "
  source /usr/share/bash-completion/bash_completion 2>/dev/null || _init_completion() { cur=\${COMP_WORDS[COMP_CWORD]}; prev=\${COMP_WORDS[COMP_CWORD-1]}; words=(\"\${COMP_WORDS[@]}\"); cword=\$COMP_CWORD; }
  source '$root/usr/share/bash-completion/completions/zundra2ctl'
  COMP_WORDS=(zundra2ctl nodes im); COMP_CWORD=2; COMP_LINE='zundra2ctl nodes im'; COMP_POINT=\${#COMP_LINE}
  _zundra2ctl; [ \"\${COMPREPLY[*]}\" = import ]"

echo "== systemd-analyze verify"
# Units the package does not ship (sysinit.target and the like) are not in the scratch root.
if ! systemd-analyze verify --root="$root" --recursive-errors=no zundra2.service >"$work/verify.log" 2>&1; then
  cat "$work/verify.log"
  check "systemd-analyze verify" false
else
  check "systemd-analyze verify" true
fi
check "the unit keeps the system read-only" grep -q '^ProtectSystem=strict' "$root/lib/systemd/system/zundra2.service"
check "the unit starts the installed service" grep -q '^ExecStart=/opt/zundra2/Zundra.Service' "$root/lib/systemd/system/zundra2.service"

echo "== the unpacked service and client"
mkdir -p "$work/data" "$work/pipes"
ctl=$root/opt/zundra2/zundra2ctl
export ZUNDRA2_PIPE_DIR=$work/pipes ZUNDRA2_DATA_DIR=$work/data ZUNDRA2_MACHINE_KEY=$work/machine.key ZUNDRA_NO_IPV6_TOGGLE=1
unset INVOCATION_ID NOTIFY_SOCKET ZUNDRA2_PROXY_HOST ZUNDRA2_PARENT_PID
"$root/opt/zundra2/Zundra.Service" </dev/null >"$work/service.out" 2>&1 &
service_pid=$!
check "the client reaches the unpacked service" bash -c "'$ctl' --wait 20000 status | grep -q '^service: *running'"
check "a node is added and listed" bash -c "'$ctl' nodes add socks5://u:pw@127.0.0.1:1080 >/dev/null && '$ctl' nodes list | grep -q '127.0.0.1:1080'"
check "the service keeps its data in the data folder" test -s "$work/data/zundra2.db" -o -n "$(ls "$work/data")"
check "shutdown ends the console service" "$ctl" shutdown
status=0
wait "$service_pid" || status=$?
service_pid=
check "the service exited 0 (it exited $status)" test "$status" = 0
check "the stopped service is reported with exit 2" bash -c "'$ctl' status 2>/dev/null; test \$? = 2"

echo "$passed passed, $failed failed"
test "$failed" = 0

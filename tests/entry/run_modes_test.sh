#!/usr/bin/env bash
# Runs build/bin/velmora in cleanup mode and in normal mode with a throw-away
# data home and no display, and checks exit status, log lines and payload.
set -euo pipefail
exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME=$home/data HOME=$home GSETTINGS_BACKEND=memory
unset DISPLAY WAYLAND_DISPLAY

fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$exe" --CLEANUP 2>&1) || fail "cleanup exited $?"
grep -q 'msg=系统代理无需恢复' <<<"$out" || fail "cleanup outcome not logged: $out"
# Cleanup writes no log file.
[[ -z "$(ls "$home/data/Velmora/logs" 2>/dev/null)" ]] || fail "cleanup wrote a log file"

"$exe" >/dev/null 2>&1 || fail "normal start exited $?"
[[ -x "$home/data/Velmora/core/mihomo" ]] || fail "core not extracted"
[[ -f "$home/data/Velmora/core/.bundle" ]] || fail "payload stamp missing"
log=$(cat "$home"/data/Velmora/logs/app-*.log)
grep -q 'level=INFO msg=启动 version=' <<<"$log" || fail "start line missing: $log"

# A data home that cannot be created is the fatal layout error.
touch "$home/blocker"
XDG_DATA_HOME=$home/blocker "$exe" >/dev/null 2>"$home/err" && fail "unusable data home accepted"
grep -q '无法确定数据目录' "$home/err" || fail "fatal text missing: $(cat "$home/err")"
echo "run modes: ok"

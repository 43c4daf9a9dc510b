#!/usr/bin/env bash
# The host with its window, under Xvfb: a real multi-file torrent shows its tree, status line and
# progress bar in a window titled with the torrent's name; the controls follow a resize; a
# double-click on an item (synthesised) hands the host the item's exact address, "_blank"
# with Ctrl held at that moment and "_self" otherwise, and so do Return and Ctrl+Return; a
# click on a row's check box drops its files. The engine's log goes to the log file, not the
# terminal; a second kelvara hands its torrent to this one, which opens a window for it; an
# opener that cannot run is shown in the window.
# The screenshot stays beside the host binary as window_test.png.
set -euo pipefail
bin=$1
for tool in Xvfb xdotool import convert mktorrent; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
if [ -z "${KELVARA_IN_XVFB:-}" ]; then
  export KELVARA_IN_XVFB=1
  exec "$(dirname "$0")/../harness/xvfb" bash "$0" "$@"
fi

# In a sanitizer build, what GTK's libraries keep until the process ends is not Kelvara's leak.
# No accessibility bridge either: there is no session bus under Xvfb.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/gtk_leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export NO_AT_BRIDGE=1

dir=$(mktemp -d /tmp/kelvara-window-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- addresses" >&2; cat "$dir/urls" >&2 || true
  echo "--- stderr" >&2; cat "$dir/err" >&2 || true
  exit 1
}

# Show/a.bin fills piece 0 exactly; b.bin, c.bin and notes.txt share piece 1. Only a.bin is in
# place, so one piece of two is present and a.bin alone is ready. The folder extras, holding
# two files, is one row.
export TMPDIR=$dir/tmp
store=$TMPDIR/kelvara-$(id -u)  # where the host keeps the content
mkdir -p "$dir/Show/extras" "$store/Show"
chmod 700 "$store"
head -c 32768 /dev/urandom >"$dir/Show/a.bin"
head -c 20000 /dev/urandom >"$dir/Show/extras/b.bin"
head -c 100 /dev/urandom >"$dir/Show/extras/c.bin"
echo notes >"$dir/Show/notes.txt"
cp "$dir/Show/a.bin" "$store/Show/a.bin"
mktorrent -l 15 -a http://127.0.0.1:61001/announce -o "$dir/show.torrent" "$dir/Show" >/dev/null
hash=$(/usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' "$dir/show.torrent")
base="http://localhost:5700/$hash/files/Show"

printf '#!/bin/sh\necho "$KELVARA_URL_TARGET $1" >>"%s"\n' "$dir/urls" >"$dir/capture"
chmod +x "$dir/capture"
touch "$dir/urls"
export KELVARA_OPEN_URL=$dir/capture
"$bin" "$dir/show.torrent" >"$dir/out" 2>"$dir/err" &
pid=$!

# The window, titled with the torrent's name (at most 30 s, for a loaded machine).
wid=
limit=$((SECONDS + 30))
while [ "$SECONDS" -lt "$limit" ]; do
  wid=$(xdotool search --name '^Show$' 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || fail "host ended"
  sleep 0.1
done
[ -n "$wid" ] || fail "no window titled with the torrent's name"
eval "$(xdotool getwindowgeometry --shell "$wid")"

shot=$(dirname "$bin")/window_test.png
# colour X Y: the pixel at X, Y inside the window.
colour() { convert "$shot" -format "%[pixel:p{$((X + $1)),$((Y + $2))}]" info:; }
# The progress bar fills the bottom 30 pixels: its left half shows the present piece, its right
# half the trough. The status line: dark text on the window's background at the left of its
# row. Both come with the first status refresh, about a second after the load: screenshots
# until they show (30 s for a loaded machine).
limit=$((SECONDS + 30))
while :; do
  import -window root "$shot"
  filled=$(colour 20 $((HEIGHT - 17)))
  trough=$(colour $((WIDTH - 20)) $((HEIGHT - 17)))
  text_pixels=$(convert "$shot" -crop "300x20+$((X + 1))+$((Y + HEIGHT - 53))" -threshold 50% \
    -negate -format "%[fx:mean*w*h]" info:)
  [ "$filled" != "$trough" ] && [ "${text_pixels%.*}" -gt 50 ] && break
  [ "$SECONDS" -lt "$limit" ] || break
  kill -0 "$pid" 2>/dev/null || fail "host ended"
  sleep 0.2
done
[ "$filled" != "$trough" ] || fail "progress bar shows nothing"
[ "${text_pixels%.*}" -gt 50 ] || fail "no status text"

# A smaller window: the progress bar moves with the bottom edge (screenshots until it has, at
# most 30 s).
xdotool windowsize "$wid" 500 300
limit=$((SECONDS + 30))
while :; do
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  import -window root "$dir/small.png"
  moved=$(convert "$dir/small.png" -format "%[pixel:p{$((X + 20)),$((Y + HEIGHT - 17))}]" info:)
  [ "$WIDTH" = 500 ] && [ "$moved" = "$filled" ] && break
  [ "$SECONDS" -lt "$limit" ] || break
  sleep 0.2
done
[ "$WIDTH" = 500 ] || fail "the window is $WIDTH wide after the resize to 500"
[ "$moved" = "$filled" ] || fail "progress bar did not follow the resize ($moved, $filled)"

# more_than N [SECONDS]: waits until the host has handed over more than N addresses, at most
# SECONDS (10: an address that must come, on a loaded machine too).
more_than() {
  local limit=$(($(date +%s%N) / 1000000 + ${2:-10} * 1000))
  while [ $(($(date +%s%N) / 1000000)) -lt "$limit" ]; do
    [ "$(wc -l <"$dir/urls")" -gt "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Double-click down the window, row after row: the button above the plug-in opens the watch
# index, then each row of the tree gives its own address, in tree order. Clicks 6 pixels apart
# never make one triple click of two double clicks. Where a click hits no row, nothing comes:
# 2 s is given to that, and an address that comes later still lands in the file (the rows are
# checked on the whole of it).
row_y=()
for y in $(seq 6 6 170); do
  before=$(wc -l <"$dir/urls")
  xdotool mousemove --window "$wid" 80 "$y" click --repeat 2 --delay 60 1
  more_than "$before" 2 && row_y+=("$y:$(tail -n 1 "$dir/urls")")
done
grep -qxF "_blank http://localhost:5700/watch" "$dir/urls" || fail "the watch button opens nothing"
grep -vxF "_blank http://localhost:5700/watch" "$dir/urls" | uniq >"$dir/rows"
printf '%s\n' "_self $base" "_self $base/a.bin" "_self $base/extras" "_self $base/notes.txt" |
  diff - "$dir/rows" >&2 || fail "addresses of the rows"
log=$XDG_STATE_HOME/kelvara/kelvara.log
grep -qxF "NPN_GetURL $base/a.bin _self" "$log" || fail "host log of the request"

# The a.bin row again: with Ctrl held, then after Ctrl was pressed and released, then keys.
a_y=
for entry in "${row_y[@]}"; do
  [ "${entry#*:}" = "_self $base/a.bin" ] && { a_y=${entry%%:*}; break; }
done
[ -n "$a_y" ] || fail "a.bin row not found"
: >"$dir/urls"
xdotool mousemove --window "$wid" 80 "$a_y" keydown ctrl click --repeat 2 --delay 60 1 keyup ctrl
more_than 0 || fail "no address with Ctrl"
sleep 0.5
xdotool keydown ctrl keyup ctrl sleep 0.1 click --repeat 2 --delay 60 1
more_than 1 || fail "no address after Ctrl"
xdotool key Return
more_than 2 || fail "no address for Return"
xdotool key ctrl+Return
more_than 3 || fail "no address for Ctrl+Return"
printf '%s\n' "_blank $base/a.bin" "_self $base/a.bin" "_self $base/a.bin" "_blank $base/a.bin" |
  diff - "$dir/urls" >&2 || fail "targets with and without Ctrl"

# A click on a row's check box (at the left of its icon: 38 to 58 pixels into the tree for a
# row below the root) drops its file, a folder's drops the files inside, and the engine's
# status tells the choice (within 10 s).
extras_y=
for entry in "${row_y[@]}"; do
  [ "${entry#*:}" = "_self $base/extras" ] && { extras_y=${entry%%:*}; break; }
done
[ -n "$extras_y" ] || fail "extras row not found"
wanted() {
  curl -s "http://127.0.0.1:5700/$hash/status.json?files=1" |
    /usr/bin/python3 -c 'import json, sys; print(*[f["wanted"] for f in json.load(sys.stdin)["files"]])'
}
choice_is() {
  local limit=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$limit" ]; do
    [ "$(wanted)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
choice_is "True True True True" || fail "a choice before any click: $(wanted)"
xdotool mousemove --window "$wid" 50 "$a_y" click 1
choice_is "False True True True" || fail "a.bin's box: $(wanted)"
xdotool sleep 1 mousemove --window "$wid" 50 "$extras_y" click 1
choice_is "False False False True" || fail "the extras box: $(wanted)"

# A second kelvara hands its torrent over: it ends with status 0, and the first opens a window
# for it.
head -c 5000 /dev/urandom >"$dir/Other.bin"
mktorrent -l 15 -o "$dir/other.torrent" "$dir/Other.bin" >/dev/null
status=0
timeout 30 "$bin" "$dir/other.torrent" >"$dir/second.out" 2>"$dir/second.err" || status=$?
[ "$status" -eq 0 ] || fail "the second instance: exit status $status: $(cat "$dir/second.err")"
grep -qF "kelvara: $dir/other.torrent: opened by the running Kelvara (pid $pid)" "$dir/second.err" ||
  fail "the second instance does not say where its torrent went: $(cat "$dir/second.err")"
limit=$((SECONDS + 30))
until xdotool search --name '^Other.bin$' >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$limit" ] || fail "no window for the handed-over torrent"
  sleep 0.1
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
# The terminal has the host's own lines and none of the engine's log, which is in the log file
# from its first line (the info hash, as text). GTK would complain on the standard error stream
# too, and so into the log.
grep -qxF "kelvara: watch page of every video: http://localhost:5700/watch" "$dir/err" ||
  fail "the host's standard error holds none of its lines"
[ -s "$dir/out" ] && fail "engine log on the standard output: $(head -n 3 "$dir/out")"
grep -v "^kelvara: " "$dir/err" && fail "engine lines on the terminal"
head -n 1 "$log" | grep -qE '^([0-9a-f]{2} ){20}[ -~]{20}$' || fail "the log does not start with the info hash"
grep -qxF "verify(0)" "$log" || fail "no engine log in $log"
grep -q "CRITICAL\|WARNING" "$log" && fail "GTK complained"

# A second run keeps the first one's log as kelvara.log.1 and starts its own. Its opener is a
# program that does not exist: a double-click then shows the failure in the window (an
# error bar above the tree, in the theme's warm tint for errors) and on the terminal, with the
# command.
cp "$log" "$dir/first.log"
KELVARA_OPEN_URL=$dir/no-such-opener "$bin" "$dir/show.torrent" >"$dir/out" 2>"$dir/err" &
pid=$!
limit=$((SECONDS + 30))
wid=
until [ -n "$wid" ]; do
  wid=$(xdotool search --name '^Show$' 2>/dev/null | head -n 1 || true)
  [ "$SECONDS" -lt "$limit" ] || fail "no window in the second run"
  sleep 0.1
done
cmp -s "$dir/first.log" "$log.1" || fail "the first run's log was not kept as kelvara.log.1"
grep -qxF "verify(0)" "$log" || sleep 1
grep -qxF "verify(0)" "$log" || fail "the second run does not log to $log"
# tinted MIN X Y W H: whether at least MIN pixels of that part of the window are of a warm
# tint (red above blue: nothing else of the window is).
tinted() {
  import -window root "$dir/notice.png"
  local n
  n=$(convert "$dir/notice.png" -crop "$4x$5+$((X + $2))+$((Y + $3))" -fx 'r>0.8 && r-b>0.05' \
    -format "%[fx:mean*w*h]" info:)
  [ "${n%.*}" -ge "$1" ]
}
eval "$(xdotool getwindowgeometry --shell "$wid")"
tinted 1 0 0 "$WIDTH" 120 && fail "an error bar before anything failed"
xdotool mousemove --window "$wid" 80 "$a_y" click --repeat 2 --delay 60 1
limit=$((SECONDS + 30))
until grep -qF "kelvara: cannot open $base/a.bin: $dir/no-such-opener was not found (exit status 127)" "$dir/err"; do
  [ "$SECONDS" -lt "$limit" ] || fail "the failed opener is not told on the terminal"
  sleep 0.1
done
limit=$((SECONDS + 10))
until tinted 5000 0 0 "$WIDTH" 120; do
  [ "$SECONDS" -lt "$limit" ] || { cp "$dir/notice.png" "$(dirname "$bin")/window_test_notice.png"; fail "the failed opener is not shown in the window"; }
  sleep 0.2
done
cp "$dir/notice.png" "$(dirname "$bin")/window_test_notice.png"
kill -TERM "$pid"
wait "$pid" || true
pid=
echo "host window: ok"

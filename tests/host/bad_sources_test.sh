#!/usr/bin/env bash
# Sources that cannot be loaded, through the host: each ends the run at once with exit status 1
# and "kelvara: SOURCE: " + the error text + ": " + the reason on stderr, before any window
# opens, with a window (under Xvfb) and headless alike. Also when a good source comes first.
set -euo pipefail
bin=$1
for tool in mktorrent; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
# Under Xvfb where it can be had, so that the window mode is a real one.
if [ -z "${KELVARA_IN_XVFB:-}" ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  export KELVARA_IN_XVFB=1
  exec "$(dirname "$0")/../harness/xvfb" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/gtk_leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export NO_AT_BRIDGE=1

dir=$(mktemp -d /tmp/kelvara-bad-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- stderr" >&2; cat "$dir/err" >&2 || true
  exit 1
}

export TMPDIR=$dir/tmp
mkdir -p "$TMPDIR" "$dir/folder.torrent"
: >"$dir/empty.torrent"
# A real video, as a user might pass the file they want to watch.
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x64:rate=5 -pix_fmt yuv420p \
    -threads 1 "$dir/clip.mp4"
else
  printf '\0\0\0\040ftypisom\0\0\002\0isomiso2avc1mp41' >"$dir/clip.mp4"
  head -c 5000 /dev/urandom >>"$dir/clip.mp4"
fi
{ printf '\211PNG\r\n\032\n'; head -c 4096 /dev/urandom; } >"$dir/random.torrent"
head -c 100000 /dev/urandom >"$dir/good.bin"
mktorrent -l 15 -o "$dir/good.torrent" "$dir/good.bin" >/dev/null
half=$(($(stat -c %s "$dir/good.torrent") / 2))
head -c "$half" "$dir/good.torrent" >"$dir/cut.torrent"
printf 'd4:infod6:lengthi5e4:name1:x12:piece lengthi16384eee' >"$dir/no-pieces.torrent"
magnet="magnet:?xt=urn:btih:12345"

# source|reason: the line the host must write is "kelvara: SOURCE: REASON".
cases=(
  "$dir/none.torrent|Failed to open $dir/none.torrent: No such file or directory"
  "$dir/folder.torrent|Failed to open $dir/folder.torrent: Is a directory"
  "$dir/empty.torrent|Unexpected character: not a torrent file (the file is empty)"
  "$dir/clip.mp4|Unexpected character: not a torrent file (bencode error at byte 0)"
  "$dir/random.torrent|Unexpected character: not a torrent file (bencode error at byte 0)"
  "$dir/cut.torrent|Unexpected character: cut short or not a torrent file (its data ends inside a value, at byte $half)"
  "$dir/no-pieces.torrent|Unusable metainfo: missing key \"pieces\""
  "$magnet|Failed to open $magnet: the info hash in the magnet link is neither 40 hexadecimal digits nor 32 base-32 characters"
)

# nodisplay: the window mode with no display to open, which goes on headless and says so.
modes=(--headless nodisplay)
[ -n "${KELVARA_IN_XVFB:-}" ] && modes+=(window)

# check MODE REASON SOURCE...: the host on these sources ends (within 30 s, for a loaded
# machine; it takes well under a second) with status 1 and
# the reason for the last source on stderr; in window mode no window of it is ever visible.
check() {
  local mode=$1 reason=$2
  shift 2
  local last=${*: -1} args=("$@")
  [ "$mode" = --headless ] && args=(--headless "$@")
  local run=("$bin")
  [ "$mode" = nodisplay ] && run=(env -u DISPLAY -u WAYLAND_DISPLAY "$bin")
  "${run[@]}" "${args[@]}" >"$dir/out" 2>"$dir/err" &
  pid=$!
  local seen= limit=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$limit" ]; do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$mode" = window ] && [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null)" ]; then
      seen=1
    fi
    sleep 0.01
  done
  kill -0 "$pid" 2>/dev/null && fail "$mode $last: still running"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 1 ] || fail "$mode $last: exit status $status"
  grep -qxF "kelvara: $last: $reason" "$dir/err" || fail "$mode $last: no line with the reason"
  [ -z "$seen" ] || fail "$mode $last: a window opened"
  # The fallback's line is there exactly when there is no display.
  if [ "$mode" = window ]; then
    grep -qF "running headless" "$dir/err" && fail "window mode fell back to headless"
  fi
  if [ "$mode" = nodisplay ]; then
    grep -qxF "kelvara: no display; running headless" "$dir/err" ||
      fail "no display: the host does not say it runs headless"
  fi
  return 0
}

for mode in "${modes[@]}"; do
  for c in "${cases[@]}"; do
    check "$mode" "${c#*|}" "${c%%|*}"
  done
  # A good source first: it loads, then the bad one ends the run all the same.
  check "$mode" "${cases[0]#*|}" "$dir/good.torrent" "${cases[0]%%|*}"
done
echo "bad sources: ok (${modes[*]})"

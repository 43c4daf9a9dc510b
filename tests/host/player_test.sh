#!/usr/bin/env bash
# --player with a video's own subtitles: mpv gets each as --sub-file=URL before the video's
# address, VLC the first, any other command the address alone; another episode's subtitle is
# given to none. Then the real mpv plays the video from the host with its subtitles loaded,
# and reads the torrent's playlist, whose VLC option lines it passes over.
set -euo pipefail
bin=$1
dir=$(mktemp -d /tmp/kelvara-player-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in err played mpv.log list.log; do
    [ -f "$dir/$f" ] && { echo "--- $f" >&2; tail -n 40 "$dir/$f" >&2; }
  done
  exit 1
}

export TMPDIR=$dir/tmp
store=$TMPDIR/kelvara-$(id -u)
mkdir -p "$dir/Film/Subs" "$dir/bin"
mkdir -p -m 0700 "$store"
ffmpeg -v error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v libx264 -threads 1 \
  -pix_fmt yuv420p "$dir/Film/e01 é.mp4"
printf '1\n00:00:00,000 --> 00:00:02,000\nHello\n' >"$dir/Film/e01 é.en.srt"
printf 'WEBVTT\n\n00:00.000 --> 00:02.000\nHallo\n' >"$dir/Film/Subs/e01 é.vtt"
printf '1\n00:00:00,000 --> 00:00:02,000\nOther\n' >"$dir/Film/e02.srt"
head -c 1000 /dev/urandom >"$dir/Film/e02.mp4"
mktorrent -d -l 15 -a http://127.0.0.1:61001/announce -o "$dir/film.torrent" "$dir/Film" >/dev/null
cp -r "$dir/Film" "$store/Film"

# Runs the host with this player until `until` succeeds (a loaded machine gets 30 s), then
# runs `then` (if any) and ends the host with SIGTERM.
run_player() {
  local until=$2 then=${3:-}
  rm -f "$dir/played" "$dir/mpv.log"
  "$bin" --headless --player "$1" "$dir/film.torrent" >"$dir/out" 2>"$dir/err" &
  pid=$!
  local limit=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$limit" ] && ! $until && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
  done
  $until || fail "the player did not get there: $1"
  [ -z "$then" ] || $then
  kill -TERM "$pid"
  wait "$pid" || fail "exit status $? after SIGTERM"
  pid=
}
played() { [ -e "$dir/played" ]; }

# Players that write down their arguments, one a line, with the info hash as HASH.
for name in mpv vlc play; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" | sed -E "s/[0-9a-f]{40}/HASH/" >"%s.tmp"\nmv "%s.tmp" "%s"\n' \
    "$dir/played" "$dir/played" "$dir/played" >"$dir/bin/$name"
  chmod +x "$dir/bin/$name"
done
url=http://127.0.0.1:5700/HASH/files/Film
# Own subtitles: the one named exactly after the video (in Subs/) before the labelled one.
run_player "$dir/bin/mpv --fs" played
printf '%s\n' --fs "--sub-file=$url/Subs/e01%20%C3%A9.vtt" "--sub-file=$url/e01%20%C3%A9.en.srt" \
  "$url/e01%20%C3%A9.mp4" | diff - "$dir/played" >&2 || fail "mpv's arguments"
run_player "$dir/bin/vlc" played
printf '%s\n' "--sub-file=$url/Subs/e01%20%C3%A9.vtt" "$url/e01%20%C3%A9.mp4" |
  diff - "$dir/played" >&2 || fail "vlc's arguments"
run_player "$dir/bin/play" played
printf '%s\n' "$url/e01%20%C3%A9.mp4" | diff - "$dir/played" >&2 || fail "another player's arguments"

# The real mpv on the host's addresses: it plays the video to its end with both subtitles,
# the first chosen. Before the host ends, mpv reads the playlist and plays its entry.
mpv_options=(--no-config --vo=null --ao=null)
mpv_done() { grep -qF "Exiting... (End of file)" "$dir/mpv.log" 2>/dev/null; }
read_playlist() {
  local hash
  hash=$(grep -oE "[0-9a-f]{40}/files/Film/e01" "$dir/mpv.log" | head -n 1 | cut -c1-40)
  # Its second entry (no real video) fails, which sets mpv's exit status: the log tells.
  local status=0
  timeout 30 mpv "${mpv_options[@]}" --frames=3 --log-file="$dir/list.log" \
    "http://127.0.0.1:5700/$hash/playlist.m3u" >/dev/null 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail "mpv on the playlist did not end"
}
run_player "mpv ${mpv_options[*]} --log-file=$dir/mpv.log" mpv_done read_playlist
grep -qF "(+) Subs  --sid=1 'e01%20%C3%A9.vtt' (webvtt) (external)" "$dir/mpv.log" &&
  grep -qF "Subs  --sid=2 'e01%20%C3%A9.en.srt' (subrip) (external)" "$dir/mpv.log" ||
  fail "mpv's subtitles"
grep -qF "VO: [null] 160x120" "$dir/mpv.log" || fail "mpv showed no video"
grep -qE "Playing: http://127.0.0.1:5700/[0-9a-f]{40}/files/Film/e01%20%C3%A9.mp4" "$dir/list.log" &&
  grep -qF "VO: [null] 160x120" "$dir/list.log" || fail "mpv did not play the playlist's entry"
echo "player: ok"

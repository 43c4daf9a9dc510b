#!/usr/bin/env bash
# The play address's bounds with a file whose second half never comes (no peer has it): two
# conversions run and wait at the missing piece, a third request is refused with its reason, a
# conversion's ffmpeg ends within a second of its client going away, and none is left once the
# host has ended. Then, without ffmpeg on PATH, the probe and the play address say so.
#   tests/e2e/play_bounds_test.sh build/kelvara
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

dir=$(mktemp -d /tmp/kelvara-play-bounds-XXXXXX)
curls=()
trap 'for p in "${curls[@]}"; do kill "$p" 2>/dev/null || true; done; stop_host; rm -rf "$dir"' EXIT

# 40 s of H.264 + AC-3 in Matroska written as a stream (no index at its end, so nothing reads
# past the part at hand); storage holds its first third.
mkdir -p "$dir/src"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=40:size=320x240:rate=25 \
  -f lavfi -i sine=duration=40 -c:v libx264 -preset ultrafast -threads 1 -b:v 800k -g 25 \
  -pix_fmt yuv420p -c:a ac3 -f matroska pipe:1 >"$dir/src/clip.mkv"
make_torrent "$dir/src/clip.mkv" "$dir/clip.torrent"
hash=$(info_hash "$dir/clip.torrent")
export TMPDIR=$dir/tmp
store=$TMPDIR/kelvara-$(id -u)
mkdir -p -m 700 "$TMPDIR" "$store"
size=$(stat -c %s "$dir/src/clip.mkv")
head -c $((size / 3)) "$dir/src/clip.mkv" >"$store/clip.mkv"

conversions() { pgrep -P "$host_pid" -x ffmpeg | wc -l; }
play=http://127.0.0.1:5700/$hash/play/clip.mkv

start_host "$dir/host.log" "$hash" "$dir/clip.torrent"
probe=$(curl -s --max-time 30 "http://127.0.0.1:5700/$hash/probe/0")
grep -qF '"says":"converting AC-3 sound for this browser"' <<<"$probe" || fail "probe: $probe"

for k in 1 2; do
  curl -s --max-time 60 -o "$dir/play$k.mp4" "$play?t=$k" &
  curls+=($!)
done
for _ in $(seq 100); do
  [ "$(conversions)" = 2 ] && [ -s "$dir/play1.mp4" ] && [ -s "$dir/play2.mp4" ] && break
  sleep 0.1
done
[ "$(conversions)" = 2 ] || fail "$(conversions) conversions run, want 2"
[ -s "$dir/play1.mp4" ] && [ -s "$dir/play2.mp4" ] || fail "the conversions sent nothing"

get third "$play"
expect_status third 503
grep -qF "at most two files at once" "$dir/third.body" || fail "third: $(cat "$dir/third.body")"
[ "$(conversions)" = 2 ] || fail "the refused request left $(conversions) conversions"

# The first client goes away while its ffmpeg waits for a piece that never comes.
kill "${curls[0]}"
gone=
for i in $(seq 20); do
  sleep 0.05
  if [ "$(conversions)" = 1 ]; then gone=$i; break; fi
done
[ -n "$gone" ] || fail "ffmpeg still runs 1 s after its client went away"
echo "a conversion ended $((gone * 50)) ms after its client went away"

# Its slot is free again.
curl -s --max-time 5 -D "$dir/fourth.head" -o /dev/null "$play" || true
grep -q "^HTTP/1.0 200" "$dir/fourth.head" || fail "fourth: $(cat "$dir/fourth.head")"

ffmpegs_of_host() { pgrep -f "ffmpeg .*$hash" | wc -l; }
stop_host
[ "$(ffmpegs_of_host)" = 0 ] || fail "$(ffmpegs_of_host) ffmpeg processes left after the host ended"

# Without ffmpeg and ffprobe on PATH.
mkdir -p "$dir/nothing"
printf '#!/bin/sh\nPATH=%s exec %s "$@"\n' "$dir/nothing" "$bin" >"$dir/kelvara-alone"
chmod +x "$dir/kelvara-alone"
bin=$dir/kelvara-alone
start_host "$dir/host2.log" "$hash" "$dir/clip.torrent"
probe=$(curl -s --max-time 10 "http://127.0.0.1:5700/$hash/probe/0")
grep -qF '{"ffmpeg":false,"probed":false,"direct":false' <<<"$probe" || fail "probe: $probe"
get without "$play"
expect_status without 503
grep -qF "needs ffmpeg" "$dir/without.body" || fail "without: $(cat "$dir/without.body")"
echo "PASS"

#!/usr/bin/env bash
# The HTTP server on 127.0.0.1:5700 from the outside, with curl: a single-file torrent with a
# short last piece and a multi-file torrent with subfolders, both with complete storage. Whole
# files and byte ranges must give exactly the stored bytes; the heads, status codes and pages
# must be what a browser relies on.
#   tests/e2e/curl_test.sh build/kelvara
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

dir=$(mktemp -d /tmp/kelvara-curl-XXXXXX)
trap 'stop_host; rm -rf "$dir"' EXIT

# --- fixtures: 64 KiB pieces (-l 16) ---------------------------------------------------------
mkdir -p "$dir/src/album/sub/deep"
# 97 pieces, the last one 12345 bytes; more than loopback's socket buffers hold, so that slow
# readers make the host wait.
L=$((6 * 1024 * 1024 + 12345))
head -c "$L" /dev/urandom >"$dir/src/data.bin"
# Files that start and end inside pieces, an empty one, one with a blank in its name and
# one without an extension.
head -c 70001 /dev/urandom >"$dir/src/album/cover.txt"
: >"$dir/src/album/empty"
head -c 150000 /dev/urandom >"$dir/src/album/sub/deep/clip.mp4"
head -c 200003 /dev/urandom >"$dir/src/album/sub/two words.bin"
head -c 1234 /dev/urandom >"$dir/src/album/zz-noext"
make_torrent "$dir/src/data.bin" "$dir/data.torrent"
make_torrent "$dir/src/album" "$dir/album.torrent"
single=$(info_hash "$dir/data.torrent")
multi=$(info_hash "$dir/album.torrent")

export TMPDIR=$dir/tmp
store=$TMPDIR/kelvara-$(id -u)  # where the host keeps the content
mkdir -p -m 700 "$TMPDIR" "$store"
cp -r "$dir/src/data.bin" "$dir/src/album" "$store/"

start_host "$dir/host.log" "$single $multi" "$dir/data.torrent" "$dir/album.torrent"

S=http://127.0.0.1:5700/$single/files/data.bin
M=http://127.0.0.1:5700/$multi/files/album

# --- the torrent list and the pages ------------------------------------------------------------
get list http://127.0.0.1:5700/
expect_status list 200
expect_header list Content-Type text/plain
grep -qxF "$single" "$dir/list.body" || fail "torrent list lacks $single"
grep -qxF "$multi" "$dir/list.body" || fail "torrent list lacks $multi"

get list_html http://127.0.0.1:5700/ -H 'Accept: text/html,application/xhtml+xml'
expect_status list_html 200
expect_header list_html Content-Type text/html
grep -qF "<a href='$single/files/'>$single / data.bin</a>" "$dir/list_html.body" ||
  fail "HTML torrent list lacks the link to data.bin"
grep -qF "<a href='$multi/files/'>$multi / album</a>" "$dir/list_html.body" ||
  fail "HTML torrent list lacks the link to album"

get folder "http://127.0.0.1:5700/$single/files/"
expect_status folder 200
[ "$(cat "$dir/folder.body")" = data.bin ] || fail "folder page: $(cat "$dir/folder.body")"

get file_list "$M"
expect_status file_list 200
expect_header file_list Content-Type "text/plain; charset=UTF-8"
printf '%s\n' cover.txt empty sub/deep/clip.mp4 "sub/two words.bin" zz-noext >"$dir/paths"
cmp -s "$dir/paths" "$dir/file_list.body" || fail "file list: $(cat "$dir/file_list.body")"

get file_list_html "$M" -H 'Accept: text/html'
expect_status file_list_html 200
expect_header file_list_html Content-Type "text/html; charset=UTF-8"
grep -qF "<a href='album/sub/two%20words.bin'>" "$dir/file_list_html.body" || fail "HTML file list"

# Answers that are not files: url | status.
while IFS='|' read -r url want; do
  get other "http://127.0.0.1:5700$url"
  expect_status other "$want"
done <<EOF
/0123456789abcdef0123456789abcdef01234567/files/data.bin|404
/$single|404
/$single/folder/data.bin|404
/$single/files/other.bin|404
/$multi/files/data.bin|404
EOF

# A path that is no file of the torrent: the connection closes without an answer.
code=0
curl -sS --max-time 10 -o /dev/null "$M/sub/nothing.bin" 2>/dev/null || code=$?
[ "$code" -eq 52 ] || fail "missing file of a multi-file torrent: curl exit $code, want 52 (empty reply)"

# --- the single file ------------------------------------------------------------------------------
# Content already in storage is offered with ranges on the very first request.
get first "$S" -H 'Range: bytes=-1000'
expect_range first "$dir/src/data.bin" $((L - 1000)) $((L - 1)) "$L" "first request, a suffix range"

get whole "$S"
expect_status whole 200
expect_header whole Content-Length "$L"
expect_header whole Content-Type application/octet-stream
expect_header whole Accept-Ranges bytes
expect_no_header whole Content-Range
cmp "$dir/src/data.bin" "$dir/whole.body" || fail "whole file differs"

# --- byte ranges of the single file: Range value | first | last ----------------------------------
P=65536
Q=$((L / P * P))  # the start of the last piece
while IFS='|' read -r range first last; do
  get r "$S" -H "Range: $range"
  expect_range r "$dir/src/data.bin" "$first" "$last" "$L" "$range"
done <<EOF
bytes=0-0|0|0
bytes=$((L - 1))-$((L - 1))|$((L - 1))|$((L - 1))
bytes=$((L - 1))-|$((L - 1))|$((L - 1))
bytes=1000000-|1000000|$((L - 1))
bytes=-1000|$((L - 1000))|$((L - 1))
bytes=-20000|$((L - 20000))|$((L - 1))
bytes=-$L|0|$((L - 1))
bytes=$((P - 10))-$((2 * P + 9))|$((P - 10))|$((2 * P + 9))
bytes=$Q-$((Q + 100))|$Q|$((Q + 100))
bytes=$((Q - 1))-$Q|$((Q - 1))|$Q
bytes=5-5|5|5
bytes=0-99999999999|0|$((L - 1))
bytes=10-19,30-39|10|19
EOF

# Ranges that cannot be served: Range value.
while read -r range; do
  get bad "$S" -H "Range: $range"
  expect_status bad 416 "$range"
  expect_header bad Content-Range "bytes */$L" "$range"
done <<EOF
bytes=$L-
bytes=$((L + 5))-$((L + 10))
bytes=-$((L + 1))
bytes=20-10
EOF

# Another unit than bytes: the whole file.
get unit "$S" -H 'Range: items=0-9'
expect_status unit 200
expect_header unit Content-Length "$L"
cmp "$dir/src/data.bin" "$dir/unit.body" || fail "whole file for another unit differs"

# Path segments after a single file's name only choose the content type.
get typed "$S/episode.mp4" -r 0-99
expect_header typed Content-Type video/mp4
expect_range typed "$dir/src/data.bin" 0 99 "$L" "typed"

# --- the files of the multi-file torrent ----------------------------------------------------------
# The first requests for these files are ranges: files that start in the middle of a piece, the
# second range crossing a piece boundary (the file starts at byte 220001 of the torrent, so its
# byte 42143 is the torrent's 262144).
# url path | source file | first | last
while IFS='|' read -r path file first last; do
  length=$(stat -c %s "$dir/src/album/$file")
  get mr "$M/$path" -H "Range: bytes=$first-$last"
  expect_range mr "$dir/src/album/$file" "$first" "$last" "$length" "$path $first-$last"
done <<EOF
sub/deep/clip.mp4|sub/deep/clip.mp4|0|149999
sub/two%20words.bin|sub/two words.bin|42000|42200
sub/two%20words.bin|sub/two words.bin|200002|200002
cover.txt|cover.txt|65530|70000
EOF

# Whole files: url path | source file | content type ("-" for none)
while IFS='|' read -r path file type; do
  get mf "$M/$path"
  expect_status mf 200 "$path"
  expect_header mf Content-Length "$(stat -c %s "$dir/src/album/$file")"
  if [ "$type" = - ]; then expect_no_header mf Content-Type; else expect_header mf Content-Type "$type"; fi
  cmp "$dir/src/album/$file" "$dir/mf.body" || fail "$path: body differs"
done <<EOF
cover.txt|cover.txt|text/plain
empty|empty|-
sub/deep/clip.mp4|sub/deep/clip.mp4|video/mp4
sub/two%20words.bin|sub/two words.bin|application/octet-stream
zz-noext|zz-noext|-
EOF

# A "+" in a path is a plus: "two+words.bin" is no file of the torrent, so no answer comes.
code=0
curl -s -o /dev/null "$M/sub/two+words.bin" || code=$?
[ "$code" = 52 ] || fail "two+words.bin: curl exit $code, want 52 (no answer)"

# --- several clients at once, and clients that go away mid-answer --------------------------------
# Slow readers with small receive buffers keep five answers open together and their sockets
# full: each answer must go on exactly where its socket last stopped taking bytes.
slow() { /usr/bin/python3 "$here/slow_reader.py" "$@"; }
pids=()
for k in 0 1 2 3; do
  slow "$S" "bytes=$((k * 1500000 + 3))-" "$dir/par$k" 8000 >"$dir/par$k.status" & pids+=($!)
done
slow "$M/sub/two%20words.bin" - "$dir/par4" 500 >"$dir/par4.status" & pids+=($!)
for p in "${pids[@]}"; do wait "$p" || fail "a slow reader failed"; done
for k in 0 1 2 3; do
  grep -q '^HTTP/1.0 206 ' "$dir/par$k.status" || fail "slow reader $k: $(cat "$dir/par$k.status")"
  cmp <(tail -c +$((k * 1500000 + 4)) "$dir/src/data.bin") "$dir/par$k" ||
    fail "slow reader $k: body differs"
done
cmp "$dir/src/album/sub/two words.bin" "$dir/par4" || fail "slow multi-file reader: body differs"

# Readers that close early while the host waits for their sockets to drain: the host must
# drop them, neither dying nor spinning on the dead sockets, and go on serving.
slow "$S" - "$dir/gone" 100000 1000 >/dev/null || fail "early closing reader"
slow "$S" - "$dir/gone" 2000 300000 >/dev/null || fail "slow early closing reader"
kill -0 "$host_pid" 2>/dev/null || fail "host died after a client went away"
cpu() { awk '{ print $14 + $15 }' "/proc/$host_pid/stat"; }
before=$(cpu)
sleep 1
spent=$(($(cpu) - before))
[ "$spent" -lt $(($(getconf CLK_TCK) / 4)) ] ||
  fail "the idle host used $spent clock ticks of CPU in one second"
get after "$S" -H 'Range: bytes=-7'
expect_range after "$dir/src/data.bin" $((L - 7)) $((L - 1)) "$L" "after an early close"

stop_host_checked
echo "curl e2e: ok"

#!/usr/bin/env bash
# The headless host from the outside: a bad source fails with its error text, a real torrent
# is opened and checked, the status line comes once a second on stderr, SIGTERM ends it
# cleanly, and a second run finds the data already in place. The plug-in's console form shows
# the tree with its marks and the progress; a magnet link shows connections only.
set -euo pipefail
bin=$1
dir=$(mktemp -d /tmp/kelvara-host-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- stdout" >&2; cat "$dir/out" >&2 || true; echo "--- stderr" >&2; cat "$dir/err" >&2 || true; exit 1; }

export TMPDIR=$dir/tmp
mkdir -p "$TMPDIR"
store=$TMPDIR/kelvara-$(id -u)  # where the host keeps the content
head -c 100000 /dev/urandom >"$dir/clip.bin"
mktorrent -d -l 15 -a http://127.0.0.1:61001/announce -o "$dir/clip.torrent" "$dir/clip.bin" >/dev/null

# A source that is nothing: its error text, once, and a non-zero status. A hash too short (or
# not hexadecimal) says what a hash is.
for c in "$dir/no-such-source.torrent|No such file or directory" \
  "0123456789abcdef|no such file, and not an info hash: a hash has 40 hexadecimal digits (0-9, a-f), this has 16 characters" \
  "0123456789abcdefghij0123456789abcdefghij|no such file, and not an info hash: a hash has 40 hexadecimal digits (0-9, a-f), this has 40 characters"; do
  source=${c%%|*}
  if "$bin" --headless "$source" >"$dir/out" 2>"$dir/err"; then fail "$source accepted"; fi
  [ "$(grep -c "Failed to open" "$dir/err")" = 1 ] || fail "$source: not one error line"
  grep -qxF "kelvara: $source: Failed to open $source: ${c#*|}" "$dir/err" || fail "$source: no error text"
done

# Runs the host (on clip.torrent unless told) until its status line has appeared twice (it comes
# once a second; a loaded machine gets 30 s), then stops it with SIGTERM.
options=()
run_until_status() {
  local pattern=${2:-pieces downloaded}
  # Emptied here, not by the redirections below: those run in the child, which may come after
  # the first look at the file, and the previous run's lines would count.
  : >"$dir/out"
  : >"$dir/err"
  "$bin" --headless "${options[@]}" "${1:-$dir/clip.torrent}" >>"$dir/out" 2>>"$dir/err" &
  pid=$!
  local limit=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$limit" ]; do
    [ "$(grep -c "$pattern" "$dir/err" || true)" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  [ "$(grep -c "$pattern" "$dir/err" || true)" -ge 2 ] || fail "no status line once a second"
}

"$bin" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -qF "http://localhost:5700/" "$dir/out" || fail "--help names no address"
grep -qF "KELVARA_OPEN_URL" "$dir/out" || fail "--help does not explain KELVARA_OPEN_URL"
grep -qF "KELVARA_DHT_NODES" "$dir/out" || fail "--help does not explain KELVARA_DHT_NODES"
# Whether the DHT is on for a run started now.
KELVARA_DHT=off "$bin" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -qxF "DHT now: off (KELVARA_DHT=off)." "$dir/out" || fail "--help does not say the DHT is off"
KELVARA_DHT= XDG_STATE_HOME=$dir/state "$bin" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -qF "DHT now: on, bootstrap from the well-known routers; no nodes known" "$dir/out" ||
  fail "--help does not say the DHT is on"
status=0
"$bin" --dht-nodes >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] && grep -qF "needs a list" "$dir/err" || fail "--dht-nodes without a list: status $status"
status=0
"$bin" >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] && grep -qF "usage: kelvara" "$dir/err" || fail "no source: status $status"

# --upload-limit: a rate that is none, or no rate at all, fails before anything is loaded.
for bad in "" abc 10x -5 1.2.3 0.1 5T 2000000M; do
  status=0
  "$bin" --headless --upload-limit "$bad" "$dir/clip.torrent" >"$dir/out" 2>"$dir/err" || status=$?
  [ "$status" -eq 2 ] || fail "--upload-limit '$bad': status $status"
  grep -q "^kelvara: --upload-limit $bad: " "$dir/err" || fail "--upload-limit '$bad': no reason"
  [ -s "$dir/out" ] && fail "--upload-limit '$bad': the engine ran"
done
status=0
"$bin" --headless "$dir/clip.torrent" --upload-limit >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] && grep -qxF "kelvara: --upload-limit needs a RATE" "$dir/err" ||
  fail "--upload-limit without its value: status $status"
# (Into a file first: grep -q ends at its first match, and a pipe from the host would then end
# it with SIGPIPE, which pipefail counts as a failure.)
"$bin" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -qF -- "--upload-limit RATE" "$dir/out" || fail "--help does not explain --upload-limit"

run_until_status
grep -q "^upload limit" "$dir/out" && fail "an upload limit without the option"
# The engine's log on the standard output, starting with the info hash as printable text.
grep -qxF "verify(0)" "$dir/out" || fail "no engine log on the standard output"
head -n 1 "$dir/out" | grep -qE '^([0-9a-f]{2} ){20}[ -~]{20}$' || fail "first log line: $(head -n 1 "$dir/out" | od -c | head -n 3)"
# --log FILE: the engine's log goes there (appended to), the terminal keeps the console form.
echo "earlier line" >"$dir/engine.log"
options=(--log "$dir/engine.log")
run_until_status
options=()
[ -s "$dir/out" ] && fail "--log: the engine still writes to the standard output"
head -n 1 "$dir/engine.log" | grep -qxF "earlier line" || fail "--log: the file was not appended to"
grep -qxF "verify(0)" "$dir/engine.log" || fail "--log: no engine log in the file"
grep -qF "Connection refused" "$dir/engine.log" || fail "--log: the engine's errors are not in the file"
grep -qF "Connection refused" "$dir/err" && fail "--log: the engine's errors are on the terminal"
grep -qxF "[ ] clip.bin" "$dir/err" || fail "--log: the console form left the terminal"
# A good rate reaches the engine in bytes per second (the plug-in reports it).
options=(--upload-limit=1.5M)
run_until_status
grep -qxF "upload limit 1572864 bytes/s" "$dir/out" || fail "--upload-limit=1.5M not taken"
options=()
grep -qxF "verify(0)" "$dir/out" || fail "no start-up check"
grep -qxF "piece #1/4 incomplete" "$dir/out" || fail "fresh piece not incomplete"
grep -qxF "0/0 connections; 0/4 pieces downloaded (0%); 0B/s DOWN; 0B/s UP   " "$dir/err" ||
  fail "status line"
# Nothing was written, so no file was made: files are made when first written. The private
# folder itself is made at the load, 0700.
grep -q "^opening" "$dir/out" && fail "a storage file opened with nothing to write"
[ "$(stat -c %a "$store")" = 700 ] || fail "storage root not made private at the load"
[ -n "$(ls -A "$store")" ] && fail "storage made with nothing to write"

# With the content in place (in the private folder, as an earlier run leaves it) the start-up
# check finds its first piece present, and the background check the others, without anyone
# asking for them.
cp "$dir/clip.bin" "$store/clip.bin"
run_until_status
grep -qxF "opening$store/clip.bin" "$dir/out" || fail "storage file not opened"
grep -qF "incomplete" "$dir/out" && fail "stored piece not found"
grep -qxF "0/0 connections; 4/4 pieces downloaded (100%); 0B/s DOWN; 0B/s UP   " "$dir/err" ||
  fail "status line after the checks"

# The console form: the status texts of the load in order, then the tree and the progress.
[ "$(head -n 3 "$dir/err" | tr '\n' '|')" = "Initializing...|Downloading torrent...|Connecting...|" ] ||
  fail "status texts of the load"
grep -qxF "progress [####################]" "$dir/err" || fail "progress of 4/4 pieces"
grep -qxF "[x] clip.bin" "$dir/err" || fail "tree item"

# Folders: one item each, holding its files and sub-folders in the torrent's order, its name
# ending with "/". A file whose first and last piece are in place is ready ([x]); a folder, the
# root too, when every file below it is. Each file fills one piece, and all but notes.txt are
# in place.
sub="dir ü"
mkdir -p "$dir/Show/$sub/b"
head -c 32768 /dev/urandom >"$dir/Show/a.bin"
head -c 32768 /dev/urandom >"$dir/Show/$sub/b/y.bin"
head -c 32768 /dev/urandom >"$dir/Show/$sub/x.bin"
echo notes >"$dir/Show/notes.txt"
mktorrent -d -l 15 -a http://127.0.0.1:61001/announce -o "$dir/show.torrent" "$dir/Show" >/dev/null
cp -r "$dir/Show" "$store/Show"
rm "$store/Show/notes.txt"
run_until_status "$dir/show.torrent"
printf '%s\n' "Files:" "[ ] Show/" "  [x] a.bin" "  [x] $sub/" "    [x] b/" "      [x] y.bin" \
  "    [x] x.bin" "  [ ] notes.txt" >"$dir/tree"
grep -A7 -xF "Files:" "$dir/err" | tail -n 8 | diff "$dir/tree" - >&2 || fail "tree of the folder"

# --select: a list that is none fails before anything is loaded; an index past the last file
# fails the load with the reason; chosen files keep their marks, the others are marked "[-]",
# as is a folder of such files only.
for bad in "" a 1, ,1 "1,,2" -1 "1 2" 0x1 4294967296; do
  status=0
  "$bin" --headless --select "$bad" "$dir/show.torrent" >"$dir/out" 2>"$dir/err" || status=$?
  [ "$status" -eq 2 ] || fail "--select '$bad': status $status"
  grep -q "^kelvara: --select $bad: " "$dir/err" || fail "--select '$bad': no reason"
  [ -s "$dir/out" ] && fail "--select '$bad': the engine ran"
done
status=0
"$bin" --headless "$dir/show.torrent" --select >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] && grep -qxF "kelvara: --select needs a list of file indexes" "$dir/err" ||
  fail "--select without its value: status $status"
status=0
timeout 30 "$bin" --headless --select 2,4 "$dir/show.torrent" >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 1 ] || fail "--select past the last file: status $status"
grep -qxF "kelvara: $dir/show.torrent: Failed to select files: no file 4: the torrent has 4 files (0 to 3)" \
  "$dir/err" || fail "--select past the last file: no reason"
options=(--select 3 --select=2)
run_until_status "$dir/show.torrent"
options=()
printf '%s\n' "Files:" "[ ] Show/" "  [-] a.bin" "  [x] $sub/" "    [-] b/" "      [-] y.bin" \
  "    [x] x.bin" "  [ ] notes.txt" >"$dir/tree"
grep -A7 -xF "Files:" "$dir/err" | tail -n 8 | diff "$dir/tree" - >&2 || fail "tree of the chosen files"
"$bin" --help >"$dir/out" 2>"$dir/err" || fail "--help failed"
grep -qF -- "--select N[,M...]" "$dir/out" || fail "--help does not explain --select"

# A magnet link: no metadata yet, so connections only, and no tree.
run_until_status "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567" connections
grep -qxF "0/0 connections" "$dir/err" || fail "status line before the metadata"
grep -qF "Files:" "$dir/err" && fail "tree without metadata"
# The watch index is named once at start. --player: the first video or audio file goes, as its
# encoded streaming address, to the player command (here one that writes down its argument).
run_until_status "$dir/show.torrent"
[ "$(grep -cxF "kelvara: watch page of every video: http://localhost:5700/watch" "$dir/err")" = 1 ] ||
  fail "the watch index is not named once"
mkdir -p "$dir/Film/Season 1"
head -c 40000 /dev/urandom >"$dir/Film/Season 1/e01 é.mp4"
head -c 30000 /dev/urandom >"$dir/Film/Season 1/e02.mp4"
head -c 100 /dev/urandom >"$dir/Film/a.txt"
mktorrent -d -l 15 -a http://127.0.0.1:61001/announce -o "$dir/film.torrent" "$dir/Film" >/dev/null
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$dir/played" >"$dir/player"
chmod +x "$dir/player"
options=(--player "$dir/player")
run_until_status "$dir/film.torrent"
options=()
grep -qE "^http://127.0.0.1:5700/[0-9a-f]{40}/files/Film/Season%201/e01%20%C3%A9.mp4$" "$dir/played" ||
  fail "the player got: $(cat "$dir/played" 2>/dev/null)"
[ "$(wc -l <"$dir/played")" = 1 ] || fail "the player was started more than once"
# With a choice, the first chosen one.
: >"$dir/played"
options=(--player "$dir/player" --select 1)
run_until_status "$dir/film.torrent"
options=()
grep -qE "^http://127.0.0.1:5700/[0-9a-f]{40}/files/Film/Season%201/e02.mp4$" "$dir/played" ||
  fail "the player got, with --select 1: $(cat "$dir/played" 2>/dev/null)"
status=0
"$bin" --headless --player "" "$dir/clip.torrent" >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] && grep -qF "kelvara: --player needs a COMMAND" "$dir/err" ||
  fail "--player without a command: status $status"
echo "headless host: ok"

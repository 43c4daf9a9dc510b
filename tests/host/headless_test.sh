#!/usr/bin/env bash
# The headless host from the outside: a bad source fails with its error text, a real torrent
# is opened and checked, the status line comes once a second on stderr, SIGTERM ends it
# cleanly, and a second run finds the data already in place.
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
head -c 100000 /dev/urandom >"$dir/clip.bin"
mktorrent -d -l 15 -a http://127.0.0.1:61001/announce -o "$dir/clip.torrent" "$dir/clip.bin" >/dev/null

# A source that is nothing: its error text and a non-zero status.
if "$bin" --headless "$dir/no-such-source.torrent" >"$dir/out" 2>"$dir/err"; then fail "missing source accepted"; fi
grep -qxF "Failed to open $dir/no-such-source.torrent" "$dir/err" || fail "no error text"

# Runs the host until its status line has appeared twice, then stops it with SIGTERM.
run_until_status() {
  "$bin" --headless "$dir/clip.torrent" >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c 'pieces downloaded' "$dir/err" || true)" -ge 2 ] && break
    sleep 0.1
  done
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  [ "$(grep -c 'pieces downloaded' "$dir/err" || true)" -ge 2 ] || fail "no status line once a second"
}

run_until_status
grep -qxF "opening$TMPDIR/clip.bin" "$dir/out" || fail "storage file not opened"
grep -qxF "verify(0)" "$dir/out" || fail "no start-up check"
grep -qxF "piece #1/4 incomplete" "$dir/out" || fail "fresh piece not incomplete"
grep -qxF "0/0 connections; 0/4 pieces downloaded (0%); 0B/s DOWN; 0B/s UP   " "$dir/err" ||
  fail "status line"
[ "$(stat -c %s "$TMPDIR/clip.bin")" -eq 100000 ] || fail "storage file not at full length"

# With the content in place the start-up check finds its first piece present.
cp "$dir/clip.bin" "$TMPDIR/clip.bin"
run_until_status
grep -qF "piece #1/4 incomplete" "$dir/out" && fail "stored piece not found"
grep -qxF "0/0 connections; 1/4 pieces downloaded (25%); 0B/s DOWN; 0B/s UP   " "$dir/err" ||
  fail "status line after the check"
echo "headless host: ok"

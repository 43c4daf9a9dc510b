# Helpers for the end-to-end scripts: fixtures, the host's life, and curl answers kept as files.
# The sourcing script sets `bin` (the host binary) and `dir` (its own temporary folder) and
# calls stop_host from its EXIT trap.

host_pid=
host_log=

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$host_log" ] && [ -f "$host_log" ]; then
    echo "--- last lines of the host's stdout ($host_log)" >&2
    tail -n 30 "$host_log" >&2 || true
    echo "--- host's stderr" >&2
    tail -n 10 "$host_log.err" >&2 || true
  fi
  exit 1
}

# make_torrent SOURCE OUT: a plain v1 torrent of 64 KiB pieces, as users' tools make them.
make_torrent() {
  mktorrent -d -l 16 -a http://127.0.0.1:61001/announce -o "$2" "$1" >/dev/null
}

# info_hash TORRENT: the info hash as libtorrent reads it, 40 lower-case hex digits.
info_hash() {
  /usr/bin/python3 -c 'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))' "$1"
}

port_answers() { curl -s -o /dev/null --max-time 1 http://127.0.0.1:5700/; }

# start_host LOG "HASH..." SOURCE...: starts the host with TMPDIR as exported and waits (at
# most 10 s) until 127.0.0.1:5700 answers with a torrent list that holds every HASH, so that
# another program on the port is never taken for this host.
start_host() {
  host_log=$1
  local hashes=$2 list h
  shift 2
  if port_answers; then
    host_log=
    fail "127.0.0.1:5700 already answers: another host is running"
  fi
  "$bin" --headless "$@" >"$host_log" 2>"$host_log.err" &
  host_pid=$!
  for _ in $(seq 100); do
    kill -0 "$host_pid" 2>/dev/null || fail "host exited at start"
    grep -q "bind() failed" "$host_log.err" && fail "the host could not bind 127.0.0.1:5700"
    if list=$(curl -s --max-time 1 http://127.0.0.1:5700/); then
      for h in $hashes; do
        grep -qxF "$h" <<<"$list" || fail "127.0.0.1:5700 answers without $h: another host?"
      done
      return 0
    fi
    sleep 0.1
  done
  fail "127.0.0.1:5700 did not answer within 10 s"
}

# Waits at most 5 s for the host to end; sets host_status to its exit status, or "running".
wait_host_end() {
  host_status=running
  for _ in $(seq 50); do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      host_status=0
      wait "$host_pid" || host_status=$?
      return
    fi
    sleep 0.1
  done
}

# For the EXIT trap: SIGTERM, then SIGKILL if the host is still there after 5 s.
stop_host() {
  [ -n "$host_pid" ] || return 0
  kill -TERM "$host_pid" 2>/dev/null || true
  wait_host_end
  [ "$host_status" = running ] && kill -KILL "$host_pid" 2>/dev/null
  host_pid=
}

# SIGTERM must end the host cleanly and promptly.
stop_host_checked() {
  kill -TERM "$host_pid"
  wait_host_end
  [ "$host_status" = 0 ] || fail "host after SIGTERM: $host_status (want exit status 0 within 5 s)"
  host_pid=
}

# get NAME URL [CURL ARGS...]: the head to $dir/NAME.head, the body to $dir/NAME.body.
get() {
  local name=$1 url=$2
  shift 2
  curl -sS --max-time 20 -D "$dir/$name.head" -o "$dir/$name.body" "$@" "$url" ||
    fail "curl $* $url: exit $?"
}

# header NAME FIELD: the field's value in the head (the name compared without case).
header() {
  tr -d '\r' <"$dir/$1.head" | awk -v f="$2" 'BEGIN { f = tolower(f) ":" }
    tolower($1) == f { sub(/^[^:]*: ?/, ""); print; exit }'
}

expect_status() {
  local got
  got=$(head -n 1 "$dir/$1.head" | tr -d '\r')
  [[ "$got" =~ ^HTTP/1\.[01]\ $2( |$) ]] || fail "${3:-$1}: status line '$got', want $2"
}

expect_header() {
  local got
  got=$(header "$1" "$2")
  [ "$got" = "$3" ] || fail "${4:-$1}: $2 is '$got', want '$3'"
}

expect_no_header() {
  grep -qi "^$2:" "$dir/$1.head" && fail "${3:-$1}: unexpected $2 line: $(grep -i "^$2:" "$dir/$1.head")"
  return 0
}

# expect_range NAME SOURCE FIRST LAST LENGTH WHAT: a 206 answer with bytes FIRST..LAST of
# SOURCE, a file of LENGTH bytes.
expect_range() {
  local name=$1 src=$2 first=$3 last=$4 length=$5 what=$6
  expect_status "$name" 206 "$what"
  expect_header "$name" Content-Length $((last - first + 1)) "$what"
  expect_header "$name" Content-Range "bytes $first-$last/$length" "$what"
  expect_no_header "$name" Accept-Ranges "$what"
  # (a process substitution: head closing the pipe early must not count as a failure)
  cmp -s <(tail -c +$((first + 1)) "$src" | head -c $((last - first + 1))) "$dir/$name.body" ||
    fail "$what: body is not bytes $first-$last ($(stat -c %s "$dir/$name.body") bytes received)"
}

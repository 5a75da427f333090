# shellcheck shell=bash
# Helpers of the package checks, sourced by their scripts. The environment
# names the repository (OVELA_SOURCE_DIR), the page this build embeds
# (OVELA_PAGE) and the version (OVELA_VERSION); the caller makes $work, its own
# temporary folder.
# shellcheck disable=SC2154 # $work is the caller's

# Debian's architecture names are the ones the host reports and the archive
# carries (amd64, arm64).
deb_arch=$(dpkg --print-architecture)
info_record="{\"arch\":\"$deb_arch\",\"desktop\":true,\"os\":\"linux\",\"version\":\"$OVELA_VERSION\"}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expected_files <prefix-to-add>: the files an install lays out, sorted, each
# path with the prefix in front (the README only when the repository has one).
expected_files() {
  {
    cat "$OVELA_SOURCE_DIR/tests/package/installed_files.txt"
    if [ -f "$OVELA_SOURCE_DIR/README.md" ]; then echo share/doc/ovela-desktop/README.md; fi
  } | sed "s|^|$1|" | LC_ALL=C sort
}

# same_files <what> <want-file> <got-file>
same_files() {
  if ! diff -u "$2" "$3" >"$work/files.diff"; then
    cat "$work/files.diff" >&2
    fail "$1: the files differ from the expected list (- expected, + found)"
  fi
}

host_pid=""
stop_host() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  host_pid=""
}

# wait_until <seconds> <command...>: runs the command until it succeeds or the
# time is up.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

host_ended() { ! kill -0 "$host_pid" 2>/dev/null; }
host_logged_url_or_ended() { grep -q ' INFO Ovela Desktop running url=' "$1" || host_ended; }

# serves_page <name> <binary> <folder>: starts the binary from the folder,
# with a configuration folder of its own and without a browser, and checks
# that it serves the page of this build and its info record, stores its state
# where the configuration folder says and ends with status 0 on quit.
serves_page() {
  local name=$1 binary=$2 folder=$3
  local run="$work/run-$name"
  mkdir -p "$run/config" "$run/home"
  (cd "$folder" && HOME="$run/home" XDG_CONFIG_HOME="$run/config" exec "$binary" --no-open) \
    2>"$run/stderr" &
  host_pid=$!

  if ! wait_until 30 host_logged_url_or_ended "$run/stderr" || host_ended; then
    cat "$run/stderr" >&2
    fail "$name: no start-up log line within 30 s, or the host ended"
  fi
  local url
  url=$(sed -n 's/^.* INFO Ovela Desktop running url=\(http:[^ ]*\) os=.*$/\1/p' "$run/stderr" | head -n 1)
  [[ "$url" == http://127.0.0.1:*/ ]] || fail "$name: unexpected page URL in the log line: $(cat "$run/stderr")"

  local status
  status=$(curl -sS --max-time 10 -o "$run/page" -D "$run/page.head" -w '%{http_code}' "$url") ||
    fail "$name: GET $url failed"
  [ "$status" = 200 ] || fail "$name: GET / answered $status"
  grep -qi '^content-type: text/html' "$run/page.head" || fail "$name: GET / is not HTML: $(cat "$run/page.head")"
  cmp -s "$run/page" "$OVELA_PAGE" || fail "$name: GET / is not this build's page ($(wc -c <"$run/page") bytes)"

  curl -sS --max-time 10 -o "$run/info" "${url}api/info" || fail "$name: GET /api/info failed"
  [ "$(cat "$run/info")" = "$info_record" ] || fail "$name: info record $(cat "$run/info"), want $info_record"

  curl -sS --max-time 10 -o /dev/null -X POST "${url}api/quit" || fail "$name: POST /api/quit failed"
  wait_until 30 host_ended || fail "$name: still running 30 s after POST /api/quit"
  local rc=0
  wait "$host_pid" || rc=$?
  host_pid=""
  [ "$rc" = 0 ] || fail "$name: ended with status $rc after quit"
  [ -d "$run/config/Ovela" ] || fail "$name: no state folder under XDG_CONFIG_HOME"
  echo "ok: $name serves the page from $folder"
}

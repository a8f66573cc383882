#!/usr/bin/env bash
# The Dovecot test server run from an unpacked tree (ZAVRIN_DOVECOT_ROOT), the way it runs where
# another IMAP server keeps dovecot-imapd off the system: a copy of the installed dovecot-core
# and dovecot-imapd files stands in for the tree scripts/install-deps unpacks. Checks that the
# server and each of its processes run from the tree, that a delivered mail can be read over
# IMAPS, and that a tree without the IMAP binary is refused with its name.
# Usage: dovecot_unpacked_test.sh SOURCE_DIR. Exits 77 (skipped) without Dovecot on the system.
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for p in dovecot-core dovecot-imapd; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "skipped: $p is not installed"; exit 77; }
done

tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# Under root the login and mail processes run as other users, who must reach the tree.
chmod 0755 "$tmp"

# The packages' programs, libraries and modules, laid out as dpkg-deb -x lays them out (their
# files under /etc are not used: the test server has a configuration of its own).
root=$tmp/root
dpkg -L dovecot-core dovecot-imapd | while read -r f; do
  if [[ $f != /usr/* ]] || [ -d "$f" ]; then
    continue
  elif [ -f "$f" ] && [ ! -L "$f" ]; then
    mkdir -p "$root$(dirname "$f")"
    cp -p "$f" "$root$f"
  elif [ -L "$f" ]; then
    mkdir -p "$root$(dirname "$f")"
    cp -P "$f" "$root$f"
  fi
done
[ -x "$root/usr/sbin/dovecot" ] && [ -x "$root/usr/lib/dovecot/imap" ] || fail "the copied tree is incomplete"

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}
port=$(free_port)
mkdir "$tmp/server"
export ZAVRIN_DOVECOT_ROOT=$root
bash "$src/scripts/servers/dovecot" "$tmp/server" "$port" reader@example.test reader-password \
  >"$tmp/script.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  grep -q ' starting up' "$tmp/server/dovecot.log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || fail "the server ended at start: $(cat "$tmp/script.log" "$tmp/server/dovecot.log" 2>/dev/null)"
  sleep 0.05
done
grep -q ' starting up' "$tmp/server/dovecot.log" || fail "the server did not start within 10 s"
exe=$(readlink "/proc/$server/exe")
[ "$exe" = "$root/usr/sbin/dovecot" ] || fail "the server runs $exe, not the tree's dovecot"

printf 'From: ca@example.test\r\nSubject: unpacked\r\n\r\nthe code is 4711\r\n' |
  bash "$src/scripts/servers/dovecot-deliver" "$tmp/server" reader@example.test ||
  fail "delivery through the tree's dovecot-lda failed"

# A login, a read of the mail and, while the session is open, the executables of every process
# the server runs (login, imap, auth, config, log...).
mkfifo "$tmp/in"
SSL_CERT_FILE=$tmp/server/root.pem timeout 20 openssl s_client -quiet -verify_return_error \
  -CAfile "$tmp/server/root.pem" -connect "127.0.0.1:$port" <"$tmp/in" >"$tmp/imap.out" 2>/dev/null &
client=$!
exec 4>"$tmp/in"
printf 'a LOGIN reader@example.test reader-password\r\nb SELECT INBOX\r\nc FETCH 1 BODY[TEXT]\r\n' >&4
for _ in $(seq 200); do grep -q '^c OK' "$tmp/imap.out" && break; sleep 0.05; done
grep -q 'the code is 4711' "$tmp/imap.out" || fail "the mail was not read over IMAPS: $(cat "$tmp/imap.out")"
children=$(ps -o pid= --ppid "$server")
names=
for pid in $children; do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
  case $exe in "$root"/*) names+=" ${exe##*/}" ;; *) fail "process $pid runs $exe, outside the tree" ;; esac
done
[[ " $names " == *" imap "* ]] || fail "no imap process ran from the tree (saw:$names)"
printf 'd LOGOUT\r\n' >&4
exec 4>&-
wait "$client" || true
kill -TERM "$server"; wait "$server" 2>/dev/null || true
server=

# A tree without the IMAP server binary: the script names it instead of starting a server
# that fails at the first login.
rm "$root/usr/lib/dovecot/imap"
mkdir "$tmp/broken"
status=0
bash "$src/scripts/servers/dovecot" "$tmp/broken" "$port" reader@example.test reader-password \
  >"$tmp/broken.log" 2>&1 || status=$?
[ "$status" -eq 127 ] || fail "a tree without imap: status $status, expected 127"
grep -qF "$root/usr/lib/dovecot/imap is missing" "$tmp/broken.log" ||
  fail "a tree without imap: the message does not name it: $(cat "$tmp/broken.log")"
echo "Dovecot from an unpacked tree: ok (processes:$names)"

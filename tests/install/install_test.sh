#!/usr/bin/env bash
# Installs a build tree (into /usr and into /usr/local, under DESTDIR), renders the manual page,
# checks the renewal units with systemd-analyze, builds the Debian package and runs lintian on
# it, and checks what each holds. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Into /usr: the layout the package has too.
usr=$tmp/usr-root
DESTDIR=$usr cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/zavrin usr/share/man/man1/zavrin.1.gz usr/share/bash-completion/completions/zavrin \
         usr/share/zsh/vendor-completions/_zavrin usr/share/fish/vendor_completions.d/zavrin.fish \
         usr/share/doc/zavrin/copyright usr/share/doc/zavrin/changelog.gz \
         usr/share/doc/zavrin/examples/renew.env \
         lib/systemd/system/zavrin-renew@.service lib/systemd/system/zavrin-renew@.timer; do
  [ -f "$usr/$f" ] || fail "cmake --install --prefix /usr did not install $f"
done
[ ! -e "$usr/usr/bin/zavrin-sandbox" ] || fail "the sandbox was installed with the tool"
if readelf -S "$usr/usr/bin/zavrin" | grep -q '\.debug_info'; then fail "bin/zavrin is not stripped"; fi
"$usr/usr/bin/zavrin" --version | head -1 | grep -qx 'zavrin version [0-9.]*' || fail "--version"
# The plugins beside the binary's folder, stripped, found by the installed binary: --version
# loads the CA plugin for the libraries' versions, validation both (it stops at the zones file).
for p in zavrin-ca.so zavrin-validation.so; do
  [ -f "$usr/usr/lib/zavrin/$p" ] || fail "cmake --install did not install usr/lib/zavrin/$p"
  if readelf -S "$usr/usr/lib/zavrin/$p" | grep -q '\.debug_info'; then fail "$p is not stripped"; fi
done
"$usr/usr/bin/zavrin" --version 2>&1 | grep -q '^libcurl ' || fail "the installed binary does not load its CA plugin"
out=$(cd "$tmp" && "$usr/usr/bin/zavrin" validation --imap-host 127.0.0.1 --imap-username u --imap-password p \
        -u u -p p -t JBSWY3DPEHPK3PXP --email v@example.test --dns no-zones.yaml --domains a.example 2>&1) || true
grep -q 'ERROR Failed to create dns provider' <<<"$out" || fail "the installed validation plugin: $out"
grep -q '^ExecStart=/bin/sh -c .exec /usr/bin/zavrin --quiet gen-cert --stdin' \
  "$usr/lib/systemd/system/zavrin-renew@.service" || fail "the service does not run /usr/bin/zavrin"

# Into /usr/local: the completions land where zsh and fish look for them.
local=$tmp/local-root
DESTDIR=$local cmake --install "$build" --prefix /usr/local >/dev/null
for f in usr/local/bin/zavrin usr/local/share/zsh/site-functions/_zavrin etc/fish/completions/zavrin.fish \
         usr/local/share/bash-completion/completions/zavrin usr/local/lib/systemd/system/zavrin-renew@.service; do
  [ -f "$local/$f" ] || fail "cmake --install --prefix /usr/local did not install $f"
done
grep -qF 'exec /usr/local/bin/zavrin ' "$local/usr/local/lib/systemd/system/zavrin-renew@.service" ||
  fail "the /usr/local service does not run /usr/local/bin/zavrin"
if command -v zsh >/dev/null; then
  zsh -fc 'print -l $fpath' | grep -qx /usr/local/share/zsh/site-functions ||
    fail "zsh does not search /usr/local/share/zsh/site-functions"
  zsh -fc 'print -l $fpath' | grep -qx /usr/share/zsh/vendor-completions ||
    fail "zsh does not search /usr/share/zsh/vendor-completions"
fi
if command -v fish >/dev/null; then
  complete_path=$(HOME=$tmp XDG_DATA_DIRS= fish -c 'printf "%s\n" $fish_complete_path')
  grep -qx /etc/fish/completions <<<"$complete_path" || fail "fish does not read /etc/fish/completions"
  grep -qx "$(pkg-config --variable=completionsdir fish)" <<<"$complete_path" ||
    fail "fish does not read its pkg-config completionsdir"
fi

# Every option the help texts show is in the rendered manual page.
page=$(MANWIDTH=200 man -l "$usr/usr/share/man/man1/zavrin.1.gz" 2>/dev/null | sed 's/.\x08//g')
[ -n "$page" ] || fail "man -l rendered nothing"
zavrin=$usr/usr/bin/zavrin
for cmd in "" gen-cert "gen-cert smime" org-ids validation; do
  # shellcheck disable=SC2086
  for opt in $("$zavrin" $cmd --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [ "$opt" = --help ] && continue
    grep -qF -- "$opt" <<<"$page" || fail "option $opt of '${cmd:-zavrin}' is not in the manual page"
  done
done
for text in ZAVRIN_BASE_URL ZAVRIN_DNS_RESOLVER SSL_CERT_FILE ZAVRIN_REQUESTER_PASSWORD_FILE \
            "EXIT STATUS" /etc/zavrin/ 0600; do
  grep -qF -- "$text" <<<"$page" || fail "the manual page does not mention $text"
done

# The renewal units, as systemd reads them (an instance of the template, and its timer).
if command -v systemd-analyze >/dev/null; then
  units=$tmp/units
  mkdir "$units"
  cp "$usr/lib/systemd/system/zavrin-renew@.service" "$usr/lib/systemd/system/zavrin-renew@.timer" "$units/"
  if ! out=$(cd "$units" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
               zavrin-renew@example.service zavrin-renew@example.timer 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
  # Disabled until an instance is enabled: nothing but timers.target names the timer.
  grep -qx 'WantedBy=timers.target' "$units/zavrin-renew@.timer" || fail "the timer is not wanted by timers.target"
  if grep -q '^\[Install\]' "$units/zavrin-renew@.service"; then fail "the service can be enabled on its own"; fi
else
  echo "systemd-analyze is not installed: the units were not verified"
fi

# The service's command line as systemd runs it for instance "example" (continuation lines
# joined, %i and $$ replaced), with a stand-in for zavrin that prints its arguments and input:
# the options come from the settings file, and an empty deploy hook passes no option.
cat >"$tmp/zavrin-stub" <<'STUB'
#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done
printf ' <%s>\n' "$(cat)"
STUB
chmod +x "$tmp/zavrin-stub"
command=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$usr/lib/systemd/system/zavrin-renew@.service" |
  sed 's/\\$//' | tr '\n' ' ' | sed "s/^ExecStart=//; s/%i/example/g; s/\\\$\\\$/\\$/g; s|/usr/bin/zavrin|$tmp/zavrin-stub|")
printf 'request' >"$tmp/request.csr"
renew() { env -i PATH=/usr/bin:/bin RENEW_CSR="$tmp/request.csr" "$@" bash -c "eval \"\$0\"" "$command"; }
got=$(renew RENEW_OUTPUT_PATH=/srv/www/bundle.pem RENEW_DAYS=20 RENEW_DEPLOY_HOOK='systemctl reload nginx')
[ "$got" = '[--quiet][gen-cert][--stdin][--output-path][/srv/www/bundle.pem][--renew-days][20][--deploy-hook][systemctl reload nginx] <request>' ] ||
  fail "the service runs: $got"
got=$(renew)
[ "$got" = '[--quiet][gen-cert][--stdin][--output-path][/var/lib/zavrin/example/bundle.pem][--renew-days][30] <request>' ] ||
  fail "the service with the defaults runs: $got"

# The package: the tool, its page and completions, and dependencies read off the binary.
cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$tmp"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zavrin ./usr/lib/zavrin/zavrin-ca.so ./usr/lib/zavrin/zavrin-validation.so ./usr/share/man/man1/zavrin.1.gz ./usr/share/bash-completion/completions/zavrin \
         ./usr/share/zsh/vendor-completions/_zavrin ./usr/share/fish/vendor_completions.d/zavrin.fish \
         ./usr/share/doc/zavrin/copyright ./usr/share/doc/zavrin/changelog.gz \
         ./lib/systemd/system/zavrin-renew@.service ./lib/systemd/system/zavrin-renew@.timer; do
  grep -qF -- "$f" <<<"$contents" || fail "the package does not hold $f"
done
if grep -q zavrin-sandbox <<<"$contents"; then fail "the package holds the sandbox"; fi
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libcurl4( |,|$)' <<<"$depends" || fail "Depends lacks libcurl4: $depends"
grep -qE 'libssl3' <<<"$depends" || fail "Depends lacks libssl3: $depends"
info=$(dpkg-deb -I "$deb")
grep -q '^ Package: zavrin$' <<<"$info" || fail "package name"

# What Debian's archive checks would say: no error and no warning.
if command -v lintian >/dev/null; then
  if ! report=$(lintian --fail-on error,warning --allow-root "$deb" 2>&1); then
    fail "lintian: $report"
  fi
  [ -z "$report" ] || echo "lintian (informational): $report"
else
  echo "lintian is not installed (scripts/install-deps --tests): the package was not checked"
fi
echo "install, manual page, units and package: ok"

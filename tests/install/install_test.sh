#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, renders the manual page and builds the Debian
# package, and checks what each holds. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
for f in bin/zavrin share/man/man1/zavrin.1 share/bash-completion/completions/zavrin \
         share/zsh/vendor-completions/_zavrin share/fish/vendor_completions.d/zavrin.fish \
         share/doc/zavrin/LICENSE; do
  [ -f "$tmp/usr/$f" ] || fail "cmake --install did not install $f"
done
[ ! -e "$tmp/usr/bin/zavrin-sandbox" ] || fail "the sandbox was installed with the tool"
if readelf -S "$tmp/usr/bin/zavrin" | grep -q '\.debug_info'; then fail "bin/zavrin is not stripped"; fi
"$tmp/usr/bin/zavrin" --version | head -1 | grep -qx 'zavrin version [0-9.]*' || fail "--version"

# Every option the help texts show is in the rendered manual page.
page=$(MANWIDTH=200 man -l "$tmp/usr/share/man/man1/zavrin.1" 2>/dev/null | sed 's/.\x08//g')
[ -n "$page" ] || fail "man -l rendered nothing"
zavrin=$tmp/usr/bin/zavrin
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

# The package: the tool, its page and completions, and dependencies read off the binary.
cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$tmp"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zavrin ./usr/share/man/man1/zavrin.1 ./usr/share/bash-completion/completions/zavrin \
         ./usr/share/zsh/vendor-completions/_zavrin ./usr/share/fish/vendor_completions.d/zavrin.fish; do
  grep -qF -- "$f" <<<"$contents" || fail "the package does not hold $f"
done
if grep -q zavrin-sandbox <<<"$contents"; then fail "the package holds the sandbox"; fi
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libcurl4( |,|$)' <<<"$depends" || fail "Depends lacks libcurl4: $depends"
grep -qE 'libssl3' <<<"$depends" || fail "Depends lacks libssl3: $depends"
info=$(dpkg-deb -I "$deb")
grep -q '^ Package: zavrin$' <<<"$info" || fail "package name"
echo "install, manual page and package: ok"

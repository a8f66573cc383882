#!/usr/bin/env bash
# completion_test.sh ZAVRIN: loads the completion scripts the binary writes into the real bash,
# zsh and fish, and checks what a TAB at the end of each line below offers in each shell.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/work" "$dir/work/out"
: >"$dir/work/conf.yaml"
: >"$dir/work/zones.yaml"
for sh in bash zsh fish; do "$bin" completion "$sh" >"$dir/zavrin.$sh"; done
# The shells keep whatever they write (fish's data and configuration) in the test's directory.
export HOME=$dir/home XDG_DATA_HOME=$dir/home/data XDG_CONFIG_HOME=$dir/home/config
mkdir -p "$HOME"

# line typed | the matches offered, sorted (directories without their "/", "--name=" dropped)
cases=(
  "zavrin -e |devel production staging"
  "zavrin gen-cert --environment st|staging"
  "zavrin gen-cert -t |DV OV"
  "zavrin gen-cert smime -t |email_only natural_legal_lcp"
  "zavrin gen-cert smime --cert-type n|natural_legal_lcp"
  "zavrin gen-cert smime --output-type |pem pkcs zip"
  "zavrin gen-cert smime --output-type=p|pem pkcs"
  "zavrin gen-cert --config |conf.yaml out zones.yaml"
  "zavrin gen-cert --config=z|zones.yaml"
  "zavrin gen-cert smime --config c|conf.yaml"
  "zavrin gen-cert smime --output-path o|out"
  "zavrin validation --dns |conf.yaml out zones.yaml"
  "zavrin validation -u |"
  "zavrin gen-cert --requester-email |"
  "zavrin help |completion config gen-cert help org-ids validation"
  "zavrin config --config |conf.yaml out zones.yaml"
  "zavrin help gen-cert |smime"
  "zavrin completion |bash fish zsh"
  "zavrin g|gen-cert"
  "zavrin gen-cert --st|--stdin"
  "zavrin gen-cert smime --output-t|--output-type"
)
lines=()
for c in "${cases[@]}"; do lines+=("${c%%|*}"); done

# Reads "LINE<TAB>MATCHES" lines and prints "LINE|SORTED MATCHES".
normalize() {
  local line matches m
  while IFS=$'\t' read -r line matches; do
    local -a out=()
    for m in $matches; do
      [[ $m == --*=* ]] && m=${m#*=}
      out+=("${m%/}")
    done
    printf '%s|%s\n' "$line" "$(printf '%s\n' "${out[@]}" | sort -u | grep -v '^$' | tr '\n' ' ' | sed 's/ $//')"
  done
}

# bash: the completion function called as readline would, with the line split at blanks and
# at "=" (one of bash's word breaks).
bash_offers() {
  (cd "$dir/work" && bash --norc --noprofile -c '
    source "$1"; shift
    for line in "$@"; do
      read -ra COMP_WORDS <<<"${line//=/ = }"
      [[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
      COMPREPLY=()
      _zavrin
      printf "%s\t%s\n" "$line" "${COMPREPLY[*]}"
    done' bash "$dir/zavrin.bash" "${lines[@]}")
}

fish_offers() {
  (cd "$dir/work" && fish --no-config -c '
    source $argv[1]
    for line in $argv[2..-1]
      echo -s $line \t (string join -- " " (complete -C"$line" | string replace -r "\t.*" ""))
    end' "$dir/zavrin.fish" "${lines[@]}")
}

zsh_offers() { zsh -f "$here/zsh_complete.zsh" "$1" "$dir/zavrin.zsh" "$dir/work" "${lines[@]}"; }

printf '%s\n' "${cases[@]}" >"$dir/expected"
failed=0
check() {
  local name=$1; shift
  if ! "$@" | normalize >"$dir/got.$name"; then
    echo "FAIL $name: the shell failed" >&2
    failed=1
  fi
  if ! diff -u --label expected --label "$name" "$dir/expected" "$dir/got.$name" >&2; then failed=1; fi
}
check bash bash_offers
check fish fish_offers
check zsh-sourced-before-compinit zsh_offers source
check zsh-from-fpath zsh_offers fpath

# Sourced where compinit never runs (a non-interactive shell), the zsh script loads quietly.
if ! err=$(zsh -f -c "source ${dir}/zavrin.zsh" 2>&1) || [ -n "$err" ]; then
  echo "FAIL zsh: sourcing without compinit: $err" >&2
  failed=1
fi
# bash: the script loads in a shell with "set -u" too.
if ! err=$(bash --norc -uc "source ${dir}/zavrin.bash" 2>&1) || [ -n "$err" ]; then
  echo "FAIL bash: sourcing: $err" >&2
  failed=1
fi
exit "$failed"

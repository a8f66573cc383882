#!/usr/bin/env bash
# golden_test.sh ZAVRIN MANPAGE [--update]: compares byte for byte, with the fixtures beside this
# script, every help text of the built binary, its completion scripts and the manual page that
# MANPAGE (the build's zavrin-manpage) writes, and the README's settings table against MANPAGE's
# --settings-table. With --update the fixtures and that table are written from the binaries
# instead; look at the difference before committing it.
#
# The version is the one part that changes from release to release: it is written as @VERSION@
# in the fixtures.
set -euo pipefail
bin=$1
manpage=$2
update=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
version=$("$bin" --version | sed -n '1s/^zavrin version //p')

# fixture | the arguments after zavrin ("manpage": MANPAGE's output)
cases=(
  "help-root.txt|--help"
  "help-gen-cert.txt|gen-cert --help"
  "help-smime.txt|gen-cert smime --help"
  "help-org-ids.txt|org-ids --help"
  "help-validation.txt|validation --help"
  "help-help.txt|help --help"
  "help-completion.txt|completion --help"
  "completion.bash|completion bash"
  "completion.zsh|completion zsh"
  "completion.fish|completion fish"
  "zavrin.1|manpage"
)

failed=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  read -r -a args <<<"${c#*|}"
  if [[ ${args[0]} == manpage ]]; then
    "$manpage" >"$dir/raw"
  else
    # A clean environment: no variable of the caller's may change a text.
    env -i HOME="$dir" PATH=/usr/bin:/bin "$bin" "${args[@]}" >"$dir/raw"
  fi
  # Every occurrence of the version, in the manual's header for one.
  sed "s/zavrin $version/zavrin @VERSION@/g" "$dir/raw" >"$dir/$name"
  if [[ $update == --update ]]; then
    cp "$dir/$name" "$here/$name"
  elif ! cmp -s "$dir/$name" "$here/$name"; then
    echo "FAIL: zavrin ${args[*]} differs from $name:"
    diff -u "$here/$name" "$dir/$name" || true
    failed=1
  fi
done
# The README's settings table, between its two marker lines, is what MANPAGE writes.
readme=$here/../../README.md
begin='<!-- generated: zavrin-manpage --settings-table (the golden test checks it) -->'
end='<!-- end of the generated table -->'
"$manpage" --settings-table >"$dir/table"
awk -v b="$begin" -v e="$end" '$0 == e {inside = 0} inside {print} $0 == b {inside = 1}' "$readme" >"$dir/readme-table"
if [[ $update == --update ]]; then
  awk -v b="$begin" -v e="$end" -v t="$dir/table" '
    $0 == e {inside = 0}
    !inside {print}
    $0 == b {inside = 1; while ((getline line < t) > 0) print line}' "$readme" >"$dir/readme"
  cat "$dir/readme" >"$readme"
elif ! cmp -s "$dir/table" "$dir/readme-table"; then
  echo "FAIL: the README's settings table differs from zavrin-manpage --settings-table:"
  diff -u "$dir/readme-table" "$dir/table" || true
  failed=1
fi

[[ $failed == 0 ]] && echo "all ${#cases[@]} texts and the README's settings table match"
exit "$failed"

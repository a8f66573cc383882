#!/usr/bin/env bash
# golden_test.sh ZAVRIN MANPAGE [--update]: compares byte for byte, with the fixtures beside this
# script, every help text of the built binary, its completion scripts and the manual page that
# MANPAGE (the build's zavrin-manpage) writes. With --update the fixtures are written from the
# binaries instead; look at the difference before committing it.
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
[[ $failed == 0 ]] && echo "all ${#cases[@]} texts match"
exit "$failed"

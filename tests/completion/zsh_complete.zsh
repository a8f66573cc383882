#!/usr/bin/env zsh
# zsh_complete.zsh MODE SCRIPT DIR LINE...: types each LINE into an interactive zsh on a
# pseudo-terminal, presses TAB at its end and prints one line per LINE: "LINE<TAB>MATCHES", the
# matches the completion offered, space-separated. compadd is wrapped to record every match.
# MODE "source" sources SCRIPT before compinit runs; MODE "fpath" installs it as _zavrin in a
# directory of $fpath.
# The shell runs in DIR (the file names completed are DIR's). Every wait is bounded (5 s).
emulate -L zsh
zmodload zsh/zpty || exit 1
mode=$1 script=$2 dir=$3
shift 3

captures=$(mktemp -d) || exit 1
trap 'rm -rf -- $captures' EXIT
zpty -b comp zsh -f -i || exit 1
send() { zpty -w comp "$1" }
drain() { local junk; while zpty -rt comp junk 2>/dev/null; do :; done }
# Waits (bounded) for FILE to hold the line "<<done>>".
await() {
  local i
  for ((i = 0; i < 100; i++)); do
    drain
    [[ -f $1 ]] && grep -qx '<<done>>' $1 && return 0
    sleep 0.05
  done
  print -u2 "zsh_complete: no completion for: $2"
  return 1
}

send "bindkey -e; unsetopt autolist listbeep beep; LISTMAX=100000; cd ${(q)dir}"
if [[ $mode == fpath ]]; then
  mkdir $captures/fpath && cp $script $captures/fpath/_zavrin
  send "fpath=(${(q)captures}/fpath \$fpath); autoload -Uz compinit && compinit -u -D"
else
  # One line, as in a .zshrc: both run before the next prompt.
  send "source ${(q)script}; autoload -Uz compinit && compinit -u -D"
fi
send 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -A hits "$@"
  (( $#hits )) && print -rl -- $hits >>$capture
  builtin compadd "$@"
}
capture_done() { print -r -- "<<done>>" >>$capture }
capture_widget() { comppostfuncs=(capture_done); zle complete-word }
zle -N capture_widget
bindkey "^I" capture_widget'

failed=0
n=0
for line in "$@"; do
  n=$((n + 1))
  out=$captures/$n
  send "capture=${(q)out}"
  zpty -w -n comp "$line"$'\t'
  if await $out $line; then
    print -r -- "$line"$'\t'"${(j: :)${(@)${(f)$(grep -vx '<<done>>' $out)}}}"
  else
    failed=1
  fi
  # Ctrl-U empties the line for the next one.
  zpty -w -n comp $'\x15'
done
zpty -d comp
exit $failed

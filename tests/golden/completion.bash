# bash completion for zavrin
_zavrin() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev= cmdpath='zavrin' helppath= words= w i
  (( COMP_CWORD > 0 )) && prev="${COMP_WORDS[COMP_CWORD-1]}"
  # bash splits "--name=value" into "--name" "=" "value".
  if [[ $cur == = ]]; then cur=
  elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then prev="${COMP_WORDS[COMP_CWORD-2]}"; fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if [[ -n $helppath ]]; then
      case "$helppath $w" in
        "zavrin completion"|"zavrin completion bash"|"zavrin completion fish"|"zavrin completion zsh"|"zavrin config"|"zavrin gen-cert"|"zavrin gen-cert smime"|"zavrin help"|"zavrin org-ids"|"zavrin validation") helppath="$helppath $w" ;;
      esac
    else
      case "$cmdpath $w" in
        "zavrin completion"|"zavrin completion bash"|"zavrin completion fish"|"zavrin completion zsh"|"zavrin config"|"zavrin gen-cert"|"zavrin gen-cert smime"|"zavrin help"|"zavrin org-ids"|"zavrin validation") cmdpath="$cmdpath $w" ;;
      esac
      [[ $cmdpath == 'zavrin help' ]] && helppath='zavrin'
    fi
  done
  COMPREPLY=()
  if [[ -n $helppath && $cur != -* ]]; then
    case "$helppath" in
      'zavrin') words='completion config gen-cert help org-ids validation' ;;
      'zavrin completion') words='bash fish zsh' ;;
      'zavrin gen-cert') words='smime' ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    return 0
  fi
  case "$cmdpath|$prev" in
    'zavrin gen-cert|--transaction-type'|'zavrin gen-cert|-t') COMPREPLY=($(compgen -W 'DV OV' -- "$cur")); return 0 ;;
    'zavrin gen-cert smime|--cert-type'|'zavrin gen-cert smime|-t') COMPREPLY=($(compgen -W 'email_only natural_legal_lcp' -- "$cur")); return 0 ;;
    'zavrin gen-cert smime|--output-type') COMPREPLY=($(compgen -W 'pem pkcs zip' -- "$cur")); return 0 ;;
    'zavrin|--environment'|'zavrin|-e'|'zavrin completion|--environment'|'zavrin completion|-e'|'zavrin completion bash|--environment'|'zavrin completion bash|-e'|'zavrin completion fish|--environment'|'zavrin completion fish|-e'|'zavrin completion zsh|--environment'|'zavrin completion zsh|-e'|'zavrin config|--environment'|'zavrin config|-e'|'zavrin gen-cert|--environment'|'zavrin gen-cert|-e'|'zavrin gen-cert smime|--environment'|'zavrin gen-cert smime|-e'|'zavrin help|--environment'|'zavrin help|-e'|'zavrin org-ids|--environment'|'zavrin org-ids|-e'|'zavrin validation|--environment'|'zavrin validation|-e') COMPREPLY=($(compgen -W 'production staging devel' -- "$cur")); return 0 ;;
    'zavrin config|--config'|'zavrin gen-cert|--config'|'zavrin gen-cert|--output-path'|'zavrin gen-cert smime|--config'|'zavrin gen-cert smime|--output-path'|'zavrin validation|--dns') compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return 0 ;;
    'zavrin|--api-key'|'zavrin|--organization-id'|'zavrin completion|--api-key'|'zavrin completion|--organization-id'|'zavrin completion bash|--api-key'|'zavrin completion bash|--organization-id'|'zavrin completion fish|--api-key'|'zavrin completion fish|--organization-id'|'zavrin completion zsh|--api-key'|'zavrin completion zsh|--organization-id'|'zavrin config|--api-key'|'zavrin config|--organization-id'|'zavrin gen-cert|--api-key'|'zavrin gen-cert|--csr'|'zavrin gen-cert|--deploy-hook'|'zavrin gen-cert|--domains'|'zavrin gen-cert|--organization-id'|'zavrin gen-cert|--renew-days'|'zavrin gen-cert|--requester-email'|'zavrin gen-cert|--requester-password'|'zavrin gen-cert|--requester-totp-seed'|'zavrin gen-cert|--validator-email'|'zavrin gen-cert|--validator-password'|'zavrin gen-cert|--validator-totp-seed'|'zavrin gen-cert smime|--api-key'|'zavrin gen-cert smime|--csr'|'zavrin gen-cert smime|--email'|'zavrin gen-cert smime|--friendly-name'|'zavrin gen-cert smime|--given-name'|'zavrin gen-cert smime|--organization-id'|'zavrin gen-cert smime|--pickup-password'|'zavrin gen-cert smime|--requester-email'|'zavrin gen-cert smime|--requester-password'|'zavrin gen-cert smime|--requester-totp-seed'|'zavrin gen-cert smime|--sur-name'|'zavrin help|--api-key'|'zavrin help|--organization-id'|'zavrin org-ids|--api-key'|'zavrin org-ids|--organization-id'|'zavrin validation|--api-key'|'zavrin validation|--domains'|'zavrin validation|--email'|'zavrin validation|--grace-delta'|'zavrin validation|--imap-host'|'zavrin validation|--imap-password'|'zavrin validation|--imap-port'|'zavrin validation|--imap-username'|'zavrin validation|--mail-timeout'|'zavrin validation|--organization-id'|'zavrin validation|--password'|'zavrin validation|-p'|'zavrin validation|--totp-seed'|'zavrin validation|-t'|'zavrin validation|--username'|'zavrin validation|-u') return 0 ;;
  esac
  case "$cmdpath" in
    'zavrin') if [[ $cur == -* ]]; then words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q --version -v'; else words='completion config gen-cert help org-ids validation'; fi ;;
    'zavrin completion') if [[ $cur == -* ]]; then words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q'; else words='bash fish zsh'; fi ;;
    'zavrin completion bash') words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin completion fish') words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin completion zsh') words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin config') words='--api-key --config --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin gen-cert') if [[ $cur == -* ]]; then words='--api-key --config --csr --debug -d --deploy-hook --domains --environment -e --help -h --organization-id --output-path --quick --quiet -q --renew-days --requester-email --requester-password --requester-totp-seed --stdin --transaction-type -t --validator-email --validator-password --validator-totp-seed'; else words='smime'; fi ;;
    'zavrin gen-cert smime') words='--api-key --cert-type -t --config --csr --debug -d --email --environment -e --friendly-name --given-name --help -h --organization-id --output-path --output-type --pickup-password --quiet -q --requester-email --requester-password --requester-totp-seed --sur-name' ;;
    'zavrin help') words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin org-ids') words='--api-key --debug -d --environment -e --help -h --organization-id --quiet -q' ;;
    'zavrin validation') words='--api-key --debug -d --dns --domains --email --environment -e --grace-delta --help -h --imap-host --imap-password --imap-port --imap-username --mail-timeout --organization-id --password -p --quiet -q --totp-seed -t --username -u' ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _zavrin zavrin

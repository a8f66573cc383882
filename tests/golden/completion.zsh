#compdef zavrin
# zsh completion for zavrin
_zavrin() {
  local cmdpath='zavrin' helppath= opt= cur="${words[CURRENT]}" i
  local -a items
  for ((i = 2; i < CURRENT; i++)); do
    if [[ -n $helppath ]]; then
      case "$helppath ${words[i]}" in
        ("zavrin completion"|"zavrin completion bash"|"zavrin completion fish"|"zavrin completion zsh"|"zavrin gen-cert"|"zavrin gen-cert smime"|"zavrin help"|"zavrin org-ids"|"zavrin validation") helppath="$helppath ${words[i]}" ;;
      esac
    else
      case "$cmdpath ${words[i]}" in
        ("zavrin completion"|"zavrin completion bash"|"zavrin completion fish"|"zavrin completion zsh"|"zavrin gen-cert"|"zavrin gen-cert smime"|"zavrin help"|"zavrin org-ids"|"zavrin validation") cmdpath="$cmdpath ${words[i]}" ;;
      esac
      [[ $cmdpath == 'zavrin help' ]] && helppath='zavrin'
    fi
  done
  if [[ $cur == --*=* ]]; then
    opt="${cur%%=*}"
    compset -P '*='
  elif (( CURRENT > 2 )); then
    opt="${words[CURRENT-1]}"
  fi
  if [[ -n $helppath && $cur != -* ]]; then
    case "$helppath" in
      ('zavrin') items=( 'completion:Generate the autocompletion script for the specified shell' 'gen-cert' 'help:Help about any command' 'org-ids:List organization IDs available to an API key' 'validation' ) ;;
      ('zavrin completion') items=( 'bash:Generate the autocompletion script for bash' 'fish:Generate the autocompletion script for fish' 'zsh:Generate the autocompletion script for zsh' ) ;;
      ('zavrin gen-cert') items=( 'smime' ) ;;
    esac
    _describe -t commands 'zavrin command' items
    return
  fi
  case "$cmdpath|$opt" in
    ('zavrin gen-cert|--config'|'zavrin gen-cert|--output-path'|'zavrin gen-cert smime|--config'|'zavrin gen-cert smime|--output-path'|'zavrin validation|--dns') _files; return ;;
    ('zavrin gen-cert|--transaction-type'|'zavrin gen-cert|-t') compadd -- 'DV' 'OV'; return ;;
    ('zavrin gen-cert smime|--cert-type'|'zavrin gen-cert smime|-t') compadd -- 'email_only' 'natural_legal_lcp'; return ;;
    ('zavrin gen-cert smime|--output-type') compadd -- 'pem' 'pkcs' 'zip'; return ;;
    ('zavrin|--environment'|'zavrin|-e'|'zavrin completion|--environment'|'zavrin completion|-e'|'zavrin completion bash|--environment'|'zavrin completion bash|-e'|'zavrin completion fish|--environment'|'zavrin completion fish|-e'|'zavrin completion zsh|--environment'|'zavrin completion zsh|-e'|'zavrin gen-cert|--environment'|'zavrin gen-cert|-e'|'zavrin gen-cert smime|--environment'|'zavrin gen-cert smime|-e'|'zavrin help|--environment'|'zavrin help|-e'|'zavrin org-ids|--environment'|'zavrin org-ids|-e'|'zavrin validation|--environment'|'zavrin validation|-e') compadd -- 'production' 'staging' 'devel'; return ;;
    ('zavrin|--api-key'|'zavrin|--organization-id'|'zavrin completion|--api-key'|'zavrin completion|--organization-id'|'zavrin completion bash|--api-key'|'zavrin completion bash|--organization-id'|'zavrin completion fish|--api-key'|'zavrin completion fish|--organization-id'|'zavrin completion zsh|--api-key'|'zavrin completion zsh|--organization-id'|'zavrin gen-cert|--api-key'|'zavrin gen-cert|--csr'|'zavrin gen-cert|--deploy-hook'|'zavrin gen-cert|--domains'|'zavrin gen-cert|--organization-id'|'zavrin gen-cert|--renew-days'|'zavrin gen-cert|--requester-email'|'zavrin gen-cert|--requester-password'|'zavrin gen-cert|--requester-totp-seed'|'zavrin gen-cert|--validator-email'|'zavrin gen-cert|--validator-password'|'zavrin gen-cert|--validator-totp-seed'|'zavrin gen-cert smime|--api-key'|'zavrin gen-cert smime|--csr'|'zavrin gen-cert smime|--email'|'zavrin gen-cert smime|--friendly-name'|'zavrin gen-cert smime|--given-name'|'zavrin gen-cert smime|--organization-id'|'zavrin gen-cert smime|--pickup-password'|'zavrin gen-cert smime|--requester-email'|'zavrin gen-cert smime|--requester-password'|'zavrin gen-cert smime|--requester-totp-seed'|'zavrin gen-cert smime|--sur-name'|'zavrin help|--api-key'|'zavrin help|--organization-id'|'zavrin org-ids|--api-key'|'zavrin org-ids|--organization-id'|'zavrin validation|--api-key'|'zavrin validation|--domains'|'zavrin validation|--email'|'zavrin validation|--grace-delta'|'zavrin validation|--imap-host'|'zavrin validation|--imap-password'|'zavrin validation|--imap-port'|'zavrin validation|--imap-username'|'zavrin validation|--mail-timeout'|'zavrin validation|--organization-id'|'zavrin validation|--password'|'zavrin validation|-p'|'zavrin validation|--totp-seed'|'zavrin validation|-t'|'zavrin validation|--username'|'zavrin validation|-u') return 1 ;;
  esac
  case "$cmdpath" in
    ('zavrin') if [[ $cur == -* ]]; then items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for zavrin' '-h:help for zavrin' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' '--version:version for zavrin' '-v:version for zavrin' ); else items=( 'completion:Generate the autocompletion script for the specified shell' 'gen-cert' 'help:Help about any command' 'org-ids:List organization IDs available to an API key' 'validation' ); fi ;;
    ('zavrin completion') if [[ $cur == -* ]]; then items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for completion' '-h:help for completion' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ); else items=( 'bash:Generate the autocompletion script for bash' 'fish:Generate the autocompletion script for fish' 'zsh:Generate the autocompletion script for zsh' ); fi ;;
    ('zavrin completion bash') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for bash' '-h:help for bash' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ) ;;
    ('zavrin completion fish') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for fish' '-h:help for fish' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ) ;;
    ('zavrin completion zsh') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for zsh' '-h:help for zsh' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ) ;;
    ('zavrin gen-cert') if [[ $cur == -* ]]; then items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--config:config file (default is cert-generator.yaml)' '--csr:CSR to request certificate with' '--debug:Enable debug mode' '-d:Enable debug mode' '--deploy-hook:With --output-path: shell command run after a new certificate is written (ZAVRIN_CERT_PATH names it)' '--domains:Domains to request certificate for' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for gen-cert' '-h:help for gen-cert' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--output-path:Write the PEM bundle to this file instead of standard output, replacing it only once complete' '--quick:Quick mode - skip high-risk transaction checks' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' '--renew-days:With --output-path: renew only when the file'\''s certificate lacks a domain or expires within N days' '--requester-email:Email of requester' '--requester-password:Password of requester' '--requester-totp-seed:TOTP seed of requester' '--stdin:Read CSR from stdin' '--transaction-type:Transaction type to request certificate with' '-t:Transaction type to request certificate with' '--validator-email:Email of validator' '--validator-password:Password of validator' '--validator-totp-seed:TOTP seed of validator' ); else items=( 'smime' ); fi ;;
    ('zavrin gen-cert smime') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--cert-type:Requested certificate cert type.' '-t:Requested certificate cert type.' '--config:config file (default is cert-generator.yaml)' '--csr:CSR to request certificate with' '--debug:Enable debug mode' '-d:Enable debug mode' '--email:E-Mail Address for the desired certificate' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--friendly-name:Name to identify the certificate' '--given-name:Givenname of the certificate requestor' '--help:help for smime' '-h:help for smime' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--output-path:Output file path for pkcs and zip output types (default: ./smime.<ext>)' '--output-type:Output type: pem (default), pkcs (.p12/.p7b), or zip' '--pickup-password:Password for certificate pickup (if not provided, a random password will be generated)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' '--requester-email:Email of requester' '--requester-password:Password of requester' '--requester-totp-seed:TOTP seed of requester' '--sur-name:Surname of the certificate requestor' ) ;;
    ('zavrin help') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for help' '-h:help for help' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ) ;;
    ('zavrin org-ids') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--help:help for org-ids' '-h:help for org-ids' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' ) ;;
    ('zavrin validation') items=( '--api-key:ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)' '--debug:Enable debug mode' '-d:Enable debug mode' '--dns:Path to dns config' '--domains:Domains to validate' '--email:Email to send validation code to' '--environment:Environment to use (production, staging, devel)' '-e:Environment to use (production, staging, devel)' '--grace-delta:Grace period delta in seconds' '--help:help for validation' '-h:help for validation' '--imap-host:IMAP server hostname' '--imap-password:IMAP server password' '--imap-port:IMAP server port' '--imap-username:IMAP server username' '--mail-timeout:Maximum seconds to wait for the validation code emails (0 = no limit)' '--organization-id:ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)' '--password:Zavrin password' '-p:Zavrin password' '--quiet:Write only warnings and errors to the log (standard error)' '-q:Write only warnings and errors to the log (standard error)' '--totp-seed:Zavrin TOTP seed' '-t:Zavrin TOTP seed' '--username:Zavrin username' '-u:Zavrin username' ) ;;
  esac
  _describe -t commands 'zavrin' items
}
if [[ "$funcstack[1]" == _zavrin ]]; then
  _zavrin "$@"
elif (( $+functions[compdef] )); then
  compdef _zavrin zavrin
else
  autoload -Uz add-zsh-hook
  _zavrin_register() {
    add-zsh-hook -d precmd _zavrin_register
    unfunction _zavrin_register
    if (( $+functions[compdef] )); then
      compdef _zavrin zavrin
    else
      print -u2 -- 'zavrin: completion needs zsh'\''s completion system: run '\''autoload -Uz compinit && compinit'\'''
    fi
  }
  add-zsh-hook precmd _zavrin_register
fi

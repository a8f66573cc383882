#!/usr/bin/env bash
# Whole `zavrin gen-cert smime` runs against the sandbox CA, one per mode, each beside a shell
# script that sends the same HTTPS requests with curl and does the same extraction with openssl,
# in one run; prints mean wall times, their ratios and zavrin's peak RSS.
#   session mode (8 requests): token page, TOTP login, token page, organisation match, entries,
#     CSV upload, entries, the new entry; its PKCS#12 written to a file (output type pkcs);
#   API-key mode (2 requests): enterprises (organisation id autodiscovery), the archive; the
#     certificate and key taken out of its PKCS#12 and printed as PEM (output type pem).
#
#   bench/smime.sh [build dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-20}
work=$(mktemp -d)
. "$here/../scripts/servers/sandbox"
cleanup() {
  sandbox_stop
  rm -rf "$work"
}
trap cleanup EXIT

sandbox_start "$build/sandbox/zavrin-sandbox" "$work" "$here/../sandbox/seed.yaml"
base=$sandbox_base_url
cd "$work"

# The seed's administrator (TOTP) and its API key for organisation 42 alone.
admin=admin@example.test admin_password=admin-password
admin_seed=MFRGGZDFMZTWQ2LK
admin_key_hex=6162636465666768696a   # the seed decoded from base32 ("abcdefghij")
api_key=sandbox-api-key-one-org-0123456789
export SSL_CERT_FILE="$work/root.pem" ZAVRIN_BASE_URL="$base"

run_zavrin_session() {
  ZAVRIN_REQUESTER_EMAIL=$admin ZAVRIN_REQUESTER_PASSWORD=$admin_password ZAVRIN_REQUESTER_TOTP_SEED=$admin_seed \
    "$build/zavrin" gen-cert smime --email bench@example.test --output-type pkcs --output-path "$work/z.p12" \
    >/dev/null 2>"$work/zavrin.err"
}
run_zavrin_apikey() {
  ZAVRIN_API_KEY=$api_key "$build/zavrin" gen-cert smime --email bench@example.test >"$work/z.pem" 2>"$work/zavrin.err"
}

json=(-H 'Content-Type: application/json' -H 'Accept: application/json')
# Like zavrin: no "Expect: 100-continue" wait before larger bodies, and every connection closed
# after its answer.
export CURL_HOME="$work"
printf 'header = "Expect:"\nheader = "Connection: close"\n' > "$work/.curlrc"
page_token() { sed -n 's/.*name="__RequestVerificationToken"[^>]*value="\([^"]*\)".*/\1/p'; }
# RFC 6238 code of the administrator's seed for now (30 s steps, 6 digits), with openssl's HMAC.
totp() {
  local counter mac offset
  counter=$(printf '%016x' $(($(date +%s) / 30)))
  # shellcheck disable=SC2059  # the format is the counter's bytes as \x escapes
  mac=$(printf "$(printf '%s' "$counter" | sed 's/../\\x&/g')" |
    openssl dgst -sha1 -mac HMAC -macopt "hexkey:$admin_key_hex" | awk '{ print $NF }')
  offset=$((16#${mac:39:1} * 2))
  printf '%06d' $(((16#${mac:offset:8} & 0x7fffffff) % 1000000))
}
random_password() { openssl rand -base64 12 | tr '+/' '-_'; }
bulk_csv() { # pickup password -> bulk.csv
  printf 'FriendlyName,Email,Email2,Email3,GivenName,Surname,PickupPassword,CertType,CSR\n' >"$work/bulk.csv"
  printf ',bench@example.test,,,,,%s,email_only,\n' "$1" >>"$work/bulk.csv"
}
entry_ids() { grep -o '"id":"[^"]*"' | cut -d'"' -f4 | sort; }

run_curl_session() {
  local t1 jwt t2 s before after id
  rm -f "$work/jar"
  t1=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$work/jar" -b "$work/jar" "$base/" | page_token)
  jwt=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$work/jar" -b "$work/jar" "${json[@]}" -H "RequestVerificationToken: $t1" \
    -d "{\"email\":\"$admin\",\"password\":\"$admin_password\",\"token\":\"$(totp)\"}" "$base/api/User/Login2FA" | tr -d '"\n')
  t2=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$work/jar" -b "$work/jar" -H "Authorization: $jwt" "$base/" | page_token)
  s=(--cacert "$SSL_CERT_FILE" -sS -c "$work/jar" -b "$work/jar" -H "Authorization: $jwt" -H "RequestVerificationToken: $t2")
  curl "${s[@]}" "${json[@]}" -d '[{"domain":"example.test"}]' "$base/api/ServerCertificate/CheckMachingOrganization" |
    grep -q '"id":"42"'
  bulk_csv "$(random_password)"
  before=$(curl "${s[@]}" "${json[@]}" -d "" "$base/api/OrganizationAdmin/GetBulkCertificateEntries" | entry_ids)
  curl "${s[@]}" -F groupId=42 -F "csv=@$work/bulk.csv;type=text/csv;filename=bulk.csv" \
    "$base/api/OrganizationAdmin/CreateBulkCertificatesSMIME" >/dev/null
  after=$(curl "${s[@]}" "${json[@]}" -d "" "$base/api/OrganizationAdmin/GetBulkCertificateEntries" | entry_ids)
  id=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))
  curl "${s[@]}" "${json[@]}" -d "{\"id\":\"$id\"}" "$base/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry" |
    sed -n 's/.*"pkcs12":"\([^"]*\)".*/\1/p' | base64 -d >"$work/c.p12"
  [ -s "$work/c.p12" ]
}
run_curl_apikey() {
  local k org password
  k=(--cacert "$SSL_CERT_FILE" -sS -H "X-API-Key: $api_key")
  org=$(curl "${k[@]}" "$base/cm/v1/admin/enterprises" | grep -o '"organizationId":"[^"]*"' | cut -d'"' -f4 | sort -u)
  password=$(random_password)
  bulk_csv "$password"
  curl "${k[@]}" -F "Value=$org" -F "File=@$work/bulk.csv;type=text/csv;filename=bulk.csv" \
    "$base/cm/v1/bulk/create/smime" >"$work/c.zip"
  unzip -p "$work/c.zip" certificate.p12 | openssl pkcs12 -passin "pass:$password" -nodes 2>/dev/null >"$work/c.pem"
  grep -q 'BEGIN PRIVATE KEY' "$work/c.pem"
}

for f in run_zavrin_session run_zavrin_apikey; do
  "$f" || { echo "$f failed against the sandbox:" >&2; cat "$work/zavrin.err" >&2; exit 1; }
done
for f in run_curl_session run_curl_apikey; do
  "$f" || { echo "$f failed against the sandbox" >&2; exit 1; }
done

mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$1"; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.1f", ns / n / 1e6 }'
}
zs=$(mean_ms run_zavrin_session)
cs=$(mean_ms run_curl_session)
za=$(mean_ms run_zavrin_apikey)
ca=$(mean_ms run_curl_apikey)
ZAVRIN_API_KEY=$api_key /usr/bin/time -f "%M" -o "$work/rss" "$build/zavrin" gen-cert smime \
  --email bench@example.test >/dev/null 2>&1
rss_mb=$(tail -n 1 "$work/rss" | awk '{ printf "%.1f", $1 / 1024 }')

printf '%-44s %10s\n' "smime against the sandbox ($runs runs)" "mean ms"
printf '%-44s %10s\n' "zavrin, session mode (pkcs)" "$zs"
printf '%-44s %10s\n' "curl + openssl script, same 8 requests" "$cs"
printf '%-44s %10s\n' "zavrin, API-key mode (pem)" "$za"
printf '%-44s %10s\n' "curl + openssl script, same 2 requests" "$ca"
awk -v a="$zs" -v b="$cs" 'BEGIN { printf "ratio zavrin / script, session mode: %.2f\n", a / b }'
awk -v a="$za" -v b="$ca" 'BEGIN { printf "ratio zavrin / script, API-key mode: %.2f\n", a / b }'
echo "zavrin smime (API-key mode) peak RSS: $rss_mb MB"

#!/usr/bin/env bash
# A whole `zavrin gen-cert` run against the sandbox CA (12 HTTPS requests, one review step, each
# on a new connection) beside a shell script that sends the same 12 requests with curl, in one
# run; prints mean wall times, their ratio, zavrin's mean processor time (user + system, which a
# busy machine disturbs far less than wall times) and its peak RSS.
#
#   bench/gen_cert.sh [build dir] [runs]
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

sandbox_start "$build/sandbox/zavrin-sandbox" "$work" "$here/gen_cert_seed.yaml"
base=$sandbox_base_url

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -subj "/CN=example.test" -addext "subjectAltName=DNS:example.test,DNS:www.example.test" \
  -out "$work/request.csr" 2>/dev/null

export SSL_CERT_FILE="$work/root.pem" ZAVRIN_BASE_URL="$base"
export ZAVRIN_REQUESTER_EMAIL=requester@bench.test ZAVRIN_REQUESTER_PASSWORD=requester-password
printf 'validator_totp_seed: ""\n' > "$work/bench.yaml"   # the validator logs in without TOTP
export ZAVRIN_VALIDATOR_EMAIL=validator@bench.test ZAVRIN_VALIDATOR_PASSWORD=validator-password

run_zavrin() {
  "$build/zavrin" gen-cert --config "$work/bench.yaml" --stdin <"$work/request.csr" >/dev/null 2>"$work/zavrin.err"
}

# The same 12 requests with curl: token page, login and token page again for each account, then
# match, request, pending reviews, one approval, transactions and the certificate.
json=(-H 'Content-Type: application/json' -H 'Accept: application/json')
# Like zavrin: no "Expect: 100-continue" wait before larger bodies, and every connection closed
# after its answer.
export CURL_HOME="$work"
printf 'header = "Expect:"\nheader = "Connection: close"\n' > "$work/.curlrc"
page_token() { sed -n 's/.*name="__RequestVerificationToken"[^>]*value="\([^"]*\)".*/\1/p'; }
login() { # jar email password -> prints "token anti-forgery-token"
  local jar=$1 t1 jwt t2
  t1=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$jar" -b "$jar" "$base/" | page_token)
  jwt=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$jar" -b "$jar" "${json[@]}" -H "RequestVerificationToken: $t1" \
    -d "{\"email\":\"$2\",\"password\":\"$3\"}" "$base/api/User/Login" | tr -d '"\n')
  t2=$(curl -sS --cacert "$SSL_CERT_FILE" -c "$jar" -b "$jar" -H "Authorization: $jwt" "$base/" | page_token)
  echo "$jwt $t2"
}
run_curl() {
  local r v rj rt vj vt domains id review value
  rm -f "$work"/jar-*
  read -r rj rt < <(login "$work/jar-r" requester@bench.test requester-password)
  read -r vj vt < <(login "$work/jar-v" validator@bench.test validator-password)
  r=(--cacert "$SSL_CERT_FILE" -sS -c "$work/jar-r" -b "$work/jar-r" -H "Authorization: $rj" -H "RequestVerificationToken: $rt")
  v=(--cacert "$SSL_CERT_FILE" -sS -c "$work/jar-v" -b "$work/jar-v" -H "Authorization: $vj" -H "RequestVerificationToken: $vt")
  domains='[{"domain":"example.test"},{"domain":"www.example.test"}]'
  curl "${r[@]}" "${json[@]}" -d "$domains" "$base/api/ServerCertificate/CheckMachingOrganization" >/dev/null
  id=$(curl "${r[@]}" --form-string isManualCsr=true --form-string consentSameKey=true \
    --form-string duration=1 --form-string "domains=$domains" --form-string "domainsString=$domains" \
    -F "csr=<$work/request.csr" --form-string transactionType=DV \
    "$base/api/ServerCertificate/RequestServerCertificate" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  curl "${v[@]}" "${json[@]}" -d '{"startIndex":0,"status":"Pending","filterPostDTOs":[]}' \
    "$base/api/OrganizationValidatorSSL/GetSSLReviewableTransactions" >"$work/reviews"
  review=$(grep -o '"reviewId":"[^"]*"' "$work/reviews" | head -n 1 | cut -d'"' -f4)
  value=$(grep -o '"reviewValue":"[^"]*"' "$work/reviews" | head -n 1 | cut -d'"' -f4)
  curl "${v[@]}" --form-string isValid=true --form-string informApplicant=true \
    --form-string "reviewId=$review" --form-string "reviewMessage=Auto Approval" \
    --form-string "reviewValue=$value" "$base/api/OrganizationValidatorSSL/UpdateReviews" >/dev/null
  curl "${r[@]}" "${json[@]}" -d "" "$base/api/ServerCertificate/GetMyTransactions" >/dev/null
  curl "${r[@]}" "${json[@]}" -d "{\"id\":\"$id\"}" "$base/api/Certificate/GetCertificate" \
    | grep -q pemBundle
}

run_zavrin || { echo "zavrin gen-cert failed against the sandbox:" >&2; cat "$work/zavrin.err" >&2; exit 1; }
run_curl || { echo "curl script failed against the sandbox" >&2; exit 1; }

mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$1"; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.1f", ns / n / 1e6 }'
}
# The shell's own count of its children's processor time: run_zavrin starts zavrin alone.
cpu_ms() {
  (for ((i = 0; i < runs; i++)); do run_zavrin; done; times) | tail -n 1 | awk -v n="$runs" '
    function sec(t) { split(t, p, "m"); return p[1] * 60 + substr(p[2], 1, length(p[2]) - 1) }
    { printf "%.1f", (sec($1) + sec($2)) * 1000 / n }'
}
zavrin_ms=$(mean_ms run_zavrin)
curl_ms=$(mean_ms run_curl)
zavrin_cpu=$(cpu_ms)
/usr/bin/time -f "%M" -o "$work/rss" "$build/zavrin" gen-cert --config "$work/bench.yaml" \
  --stdin <"$work/request.csr" >/dev/null 2>&1
rss_mb=$(tail -n 1 "$work/rss" | awk '{ printf "%.1f", $1 / 1024 }')

printf '%-36s %10s\n' "gen-cert against the sandbox ($runs runs)" "mean ms"
printf '%-36s %10s\n' "zavrin gen-cert" "$zavrin_ms"
printf '%-36s %10s\n' "curl script, same 12 requests" "$curl_ms"
awk -v a="$zavrin_ms" -v b="$curl_ms" 'BEGIN { printf "ratio zavrin / curl script: %.2f\n", a / b }'
echo "zavrin gen-cert CPU (user + system): $zavrin_cpu ms per run"
echo "zavrin gen-cert peak RSS: $rss_mb MB"

#!/usr/bin/env bash
# The scale and speed figures of the binary in one run, each as the ratio the README's
# benchmark table shows, from the benchmarks that measure them (each starts its own servers):
#   validation of 500 domains under `ulimit -n 1024`: domains validated, tasks failed, zavrin CPU
#     (bench/validation.sh BUILD 500 2)
#   validation of 50 domains beside 1 domain, whole run wall time (bench/validation.sh BUILD 50 5)
#   gen-cert beside a curl script sending the same 12 requests (bench/gen_cert.sh BUILD 20)
#   gen-cert's user-space instructions with 300 past transactions of its requester beside none:
#     the sandbox is reset to bench/gen_cert_seed.yaml, one gen-cert is counted, 300 more runs
#     leave 300 approved transactions in the requester's history, and one more is counted
#     (callgrind, one run each; the sandbox keeps no history in its seed, so it is made this way)
#   smime in API-key mode beside curl + unzip + openssl (bench/smime.sh BUILD 20)
#   `zavrin --help` beside `curl --version` (bench/startup.sh BUILD/zavrin 200)
# The benchmarks' own output goes to standard error; the table to standard output.
#
#   bench/ratios.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
. "$here/../scripts/servers/sandbox"
trap 'sandbox_stop; rm -rf "$work"' EXIT

# Runs a benchmark, its output copied to standard error and kept in $work/out.
bench() { "$@" 2>&1 | tee "$work/out" >&2; }

bench "$here/validation.sh" "$build" 500 2 || true
v500=$(grep 'validation of 500 domain' "$work/out" |
  sed -E 's/.*CPU ([0-9]+) ms.* ([0-9]+) of 500 validated, ([0-9]+) tasks failed.*/\2 of 500 validated, \3 failed; CPU \1 ms/')
bench "$here/validation.sh" "$build" 50 5 || true
v50=$(sed -n 's/^ratio 50 \/ 1: \([0-9.]*\) whole run.*/\1/p' "$work/out")
bench "$here/gen_cert.sh" "$build" 20
gencert=$(sed -n 's/^ratio zavrin \/ curl script: //p' "$work/out")
bench "$here/smime.sh" "$build" 20
smime=$(sed -n 's/^ratio zavrin \/ script, API-key mode: //p' "$work/out")
bench "$here/startup.sh" "$build/zavrin" 200
help=$(awk '/^zavrin --help/ { print $NF }' "$work/out")

# gen-cert with and without a history of past transactions.
sandbox_start "$build/sandbox/zavrin-sandbox" "$work" "$here/gen_cert_seed.yaml"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -subj "/CN=example.test" -addext "subjectAltName=DNS:example.test,DNS:www.example.test" \
  -out "$work/request.csr" 2>/dev/null
printf 'validator_totp_seed: ""\n' >"$work/bench.yaml"
gen_cert() {
  SSL_CERT_FILE="$work/root.pem" ZAVRIN_BASE_URL="$sandbox_base_url" \
    ZAVRIN_REQUESTER_EMAIL=requester@bench.test ZAVRIN_REQUESTER_PASSWORD=requester-password \
    ZAVRIN_VALIDATOR_EMAIL=validator@bench.test ZAVRIN_VALIDATOR_PASSWORD=validator-password \
    "$@" "$build/zavrin" gen-cert --config "$work/bench.yaml" --stdin <"$work/request.csr" >/dev/null 2>"$work/gen.err"
}
instructions() {
  gen_cert valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/vg" ||
    { cat "$work/gen.err" >&2; exit 1; }
  awk '/Collected :/ { print $NF }' "$work/vg"
}
curl -fsS -X POST -d '' "$sandbox_mgmt_url/reset" >/dev/null
none=$(instructions)
for _ in $(seq 300); do gen_cert || { cat "$work/gen.err" >&2; exit 1; }; done
past=$(instructions)

printf '%-62s %s\n' "figure (bench/ratios.sh, one run; load average $(cut -d' ' -f1-3 /proc/loadavg))" "now"
printf '%-62s %s\n' "validation of 500 domains, ulimit -n 1024" "$v500"
printf '%-62s %s\n' "validation 50 domains / 1 domain, wall" "$v50"
printf '%-62s %s\n' "gen-cert / curl script doing the same requests" "$gencert"
awk -v a="$past" -v b="$none" 'BEGIN { printf "%-62s %.2f (%.0fM / %.0fM)\n",
  "gen-cert instructions with 300 past transactions / with none", a / b, a / 1e6, b / 1e6 }'
printf '%-62s %s\n' "smime (API key) / curl + unzip + openssl script" "$smime"
printf '%-62s %s\n' "zavrin --help / curl --version" "$help"

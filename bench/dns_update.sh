#!/usr/bin/env bash
# One signed update adding a TXT record plus one deleting it, against a local BIND
# (scripts/servers/bind), by zavrin's DNS provider (bench/dns_update.cpp, one process per run)
# beside nsupdate doing the same in one process per run; prints mean wall times and the ratio.
#
#   bench/dns_update.sh [build dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-200}
bind="$here/../scripts/servers/bind"
work=$(mktemp -d)
cleanup() { "$bind" stop "$work/bind" || true; rm -rf "$work"; }
trap cleanup EXIT

# A random port; another one when named cannot have it.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  if "$bind" start "$work/bind" "$port" example.test 2>/dev/null; then break; fi
  "$bind" stop "$work/bind" || true
  [ "$attempt" -lt 5 ] || { echo "named did not start" >&2; exit 1; }
done
read -r _ name secret < <(awk '$1 == "hmac-sha256."' "$work/bind/keys")
printf 'key "%s" { algorithm hmac-sha256; secret "%s"; };\n' "$name" "$secret" >"$work/nsupdate.key"
printf 'server 127.0.0.1 %s\nzone example.test\nupdate add example.test. 3600 TXT ZAVRIN-bench\nsend\nupdate delete example.test. 3600 TXT ZAVRIN-bench\nsend\n' \
  "$port" >"$work/nsupdate.txt"

run_zavrin() { "$build/bench/zavrin_dns_update" "$work/bind/zones.yaml" example.test ZAVRIN-bench; }
run_nsupdate() { nsupdate -k "$work/nsupdate.key" "$work/nsupdate.txt"; }

mean_ms() {  # mean wall milliseconds of $runs runs of "$1"
  local start end
  "$1"  # warm-up, and a check that it works
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$1"; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

[ -z "$(dig +short -p "$port" @127.0.0.1 example.test TXT)" ] || { echo "record left behind" >&2; exit 1; }
z=$(mean_ms run_zavrin)
n=$(mean_ms run_nsupdate)
[ -z "$(dig +short -p "$port" @127.0.0.1 example.test TXT)" ] || { echo "record left behind" >&2; exit 1; }
echo "update + delete, $runs runs each (mean wall ms):"
echo "  zavrin provider  $z"
echo "  nsupdate         $n"
awk -v z="$z" -v n="$n" 'BEGIN { printf "  ratio zavrin/nsupdate %.2f\n", z / n }'

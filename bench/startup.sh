#!/usr/bin/env bash
# Start-up cost of the binary: wall time and peak RSS of `zavrin --help` and of a `gen-cert` run
# that fails its required-option check after loading a configuration file, measured beside
# `curl --version` (a program with a similar closure of shared libraries) in the same run, and
# beside the closure floor: an empty main linked against zavrin's shared libraries (target
# zavrin_closure_floor, bench/ of the same build; its line is left out when it is not built).
#
#   bench/startup.sh [path/to/zavrin] [runs]
set -euo pipefail
zavrin=$(realpath "${1:-build/zavrin}")
runs=${2:-200}
floor=$(dirname "$zavrin")/bench/zavrin_closure_floor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'requester_email: alice@example.test\ndomains: [a.example, b.example]\n' > "$work/cert-generator.yaml"

# Mean wall time in milliseconds of `runs` runs of the command (output discarded).
mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}
# Peak resident set size in MB of one run.
peak_mb() {
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss" | awk '{ printf "%.1f", $1 / 1024 }'
}

cd "$work"
"$zavrin" --help >/dev/null   # warm the page cache
curl --version >/dev/null

help_ms=$(mean_ms "$zavrin" --help)
gencert_ms=$(mean_ms "$zavrin" gen-cert --stdin)
curl_ms=$(mean_ms curl --version)
if [ -x "$floor" ]; then floor_ms=$(mean_ms "$floor"); floor_mb=$(peak_mb "$floor"); fi
help_mb=$(peak_mb "$zavrin" --help)
gencert_mb=$(peak_mb "$zavrin" gen-cert --stdin)
curl_mb=$(peak_mb curl --version)

printf '%-40s %10s %10s\n' "command ($runs runs)" "mean ms" "peak MB"
printf '%-40s %10s %10s\n' "zavrin --help" "$help_ms" "$help_mb"
printf '%-40s %10s %10s\n' "zavrin gen-cert (config, missing flags)" "$gencert_ms" "$gencert_mb"
printf '%-40s %10s %10s\n' "curl --version" "$curl_ms" "$curl_mb"
if [ -x "$floor" ]; then
  printf '%-40s %10s %10s\n' "closure floor (empty main)" "$floor_ms" "$floor_mb"
fi
awk -v a="$help_ms" -v b="$curl_ms" 'BEGIN { printf "ratio zavrin --help / curl --version: %.2f\n", a / b }'

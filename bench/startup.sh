#!/usr/bin/env bash
# Start-up cost of the binary, whole processes side by side in one run: `zavrin --help`, a
# `gen-cert` that fails its required-option check after loading a configuration file, and the
# first steps of the commands that load a plugin (`gen-cert smime` up to the refusal of its
# ZAVRIN_BASE_URL, which loads the CA plugin; `validation` up to its missing zones file, which
# loads both), each beside `curl --version` (a program with libcurl's closure of shared
# libraries). For each: mean wall time, peak RSS, the shared objects the dynamic loader
# brought in (LD_DEBUG=libs, the plugins counted) and the user-space instructions (perf, or
# valgrind where the machine has no counters), and the wall time against curl's. The closure floor is an empty main linked against the executable's shared
# libraries (target zavrin_closure_floor, bench/ of the same build; its line is left out when
# it is not built).
#
#   bench/startup.sh [path/to/zavrin] [runs]
set -euo pipefail
zavrin=$(realpath "${1:-build/zavrin}")
runs=${2:-200}
build=$(dirname "$zavrin")
[ -d "$build/bench" ] || build=$(dirname "$build")   # BUILD/bin/zavrin
floor=$build/bench/zavrin_closure_floor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'requester_email: alice@example.test\ndomains: [a.example, b.example]\n' > "$work/cert-generator.yaml"

# Each measure runs "$@" with the variables of $envs (NAME=VALUE words) set for it alone.
envs=""
run() { (if [ -n "$envs" ]; then export $envs; fi; exec "$@"); }

# Mean wall time in milliseconds of `runs` runs of the command (output discarded).
mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do run "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}
# Peak resident set size in MB of one run.
peak_mb() {
  run /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss" | awk '{ printf "%.1f", $1 / 1024 }'
}
# The shared objects one run initialises (the program itself not counted).
libs() {
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" run "$@" >/dev/null 2>&1 || true
  cat "$work"/ld.* | grep -c 'calling init:' || true
  rm -f "$work"/ld.*
}
# User-space instructions of one run: perf's counter (mean of 20 runs) where the machine has
# one, else valgrind's count of the same (one run), else "-".
instructions() {
  local n=""
  if run perf stat -x, -o "$work/perf" -e instructions:u -r 20 -- "$@" >/dev/null 2>&1 || [ -s "$work/perf" ]; then
    n=$(awk -F, '/instructions/ && $1 ~ /^[0-9]+$/ { print $1 }' "$work/perf")
  fi
  if [ -z "$n" ] && command -v valgrind >/dev/null; then
    run valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/vg" "$@" >/dev/null 2>&1 || true
    n=$(awk '/Collected :/ { print $NF }' "$work/vg")
  fi
  if [ -n "$n" ]; then awk -v n="$n" 'BEGIN { printf "%.1fM", n / 1e6 }'; else printf -- "-"; fi
}

# Arguments that satisfy validation's required options; the zones file does not exist, so the
# run stops once both plugins are loaded and the provider is being built.
validation=(validation --imap-host 127.0.0.1 --imap-username u --imap-password p -u u -p p
            -t JBSWY3DPEHPK3PXP --email v@example.test --dns "$work/no-zones.yaml" --domains a.example)

cd "$work"
"$zavrin" --help >/dev/null   # warm the page cache
curl --version >/dev/null

# label|variables|command
rows=("zavrin --help||$zavrin --help"
      "zavrin gen-cert (config, missing flags)||$zavrin gen-cert --stdin"
      "zavrin gen-cert smime (CA plugin)|ZAVRIN_BASE_URL=ftp://x|$zavrin gen-cert smime --api-key k0123456789"
      "zavrin validation (both plugins)||$zavrin ${validation[*]}"
      "curl --version||curl --version")
if [ -x "$floor" ]; then rows+=("closure floor (empty main)||$floor"); fi

printf '%-40s %9s %8s %6s %13s %11s\n' "command ($runs runs)" "mean ms" "peak MB" "libs" "instructions" "/ curl ms"
curl_ms=$(mean_ms curl --version)
for row in "${rows[@]}"; do
  IFS='|' read -r label envs line <<< "$row"
  read -r -a cmd <<< "$line"
  ms=$(mean_ms "${cmd[@]}")
  printf '%-40s %9s %8s %6s %13s %11s\n' "$label" "$ms" "$(peak_mb "${cmd[@]}")" "$(libs "${cmd[@]}")" \
    "$(instructions "${cmd[@]}")" "$(awk -v a="$ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')"
done

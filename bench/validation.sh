#!/usr/bin/env bash
# `zavrin validation` of N domains beside 1 domain, against the sandbox CA confirming each code
# as soon as BIND serves it, a real BIND (one zone per domain) and a real Dovecot; prints for
# each the mean wall times of the whole run, of the triggers (one request after another, as the
# command must) and of the task phase, zavrin's processor time (user + system) and peak RSS,
# how many domains were validated and how many tasks failed, and the ratios N / 1 (the task phase of N domains beside
# that of 1 shows whether the tasks really run in parallel).
#
#   bench/validation.sh [build dir] [domains (default 50)] [runs (default 5)]
#
# zavrin runs under `ulimit -n ZAVRIN_BENCH_NOFILE` (default 1024: soft and hard limit of open
# files, so that raising the soft limit at start cannot hide what the run needs). A run in which a domain fails is
# reported with its first errors and makes the script exit with status 1 after the figures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vstack_root=$(cd "$here/.." && pwd)
vstack_build=$(cd "${1:-$vstack_root/build}" && pwd)
count=${2:-50}
runs=${3:-5}
nofile=${ZAVRIN_BENCH_NOFILE:-1024}
[[ $count =~ ^[1-9][0-9]*$ ]] || { echo "domains must be a positive number, not '$count'" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number, not '$runs'" >&2; exit 2; }
. "$vstack_root/scripts/servers/validation-stack"

# In memory when /dev/shm allows it: BIND writes a journal entry for every update, and disk
# flushes of a busy machine would otherwise dominate the figures.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'vstack_stop; rm -rf "$work"' EXIT

domains=()
for i in $(seq -w 1 "$count"); do domains+=("d$i.bench.test"); done
{
  echo "accounts:"
  echo "  - {email: admin@example.test, password: admin-password, totp_seed: MFRGGZDFMZTWQ2LK,"
  echo "     roles: [organization_admin], organizations: [\"1\"]}"
  echo "organizations:"
  echo "  - id: \"1\""
  echo "    organizationName: Bench"
  echo "    domains:"
  for d in "${domains[@]}"; do echo "      - {name: $d, validity: 2024-01-31T12:00:00}"; done
} >"$work/seed.yaml"
vstack_start "$work" "$work/seed.yaml" "${domains[@]}"
# zavrin's own figures: wall seconds, user and system seconds, peak RSS in KiB.
vstack_wrap=(/usr/bin/time -f "%e %U %S %M" -o "$work/time")

# Each run starts from the seed (no domain validated) and an empty mailbox.
fresh() {
  curl -fsS -X POST -d '' "$vstack_mgmt_url/reset" >/dev/null
  rm -f "$work"/dovecot/Maildir/new/* "$work"/dovecot/Maildir/cur/*
}

# Stamps every log line with the wall clock in microseconds (no fork per line).
stamp() { while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done; }

failed=
# Runs `runs` validations of the first N domains; prints the mean milliseconds of the whole run,
# of the triggers (login to "Validation triggered") and of the tasks ("Got validation code" to
# the end), the mean processor milliseconds, the largest peak RSS in MB, the fewest domains
# validated in one run and the most failed tasks of one run.
measure() {
  local n=$1 list sum_all=0 sum_trig=0 sum_tasks=0 sum_cpu=0 rss=0 fewest=$1 most=0 start end
  local trig tasks cpu peak validated lost
  list=$(IFS=,; echo "${domains[*]:0:$n}")
  for _ in $(seq "$runs"); do
    fresh
    start=${EPOCHREALTIME/./}
    { (ulimit -n "$nofile" && vstack_validation --domains "$list") 2>&1 >/dev/null ||
        echo "FAILED status $?"; } | stamp >"$work/run.err"
    end=${EPOCHREALTIME/./}
    validated=$(grep -c ' Domain is validated' "$work/run.err" || true)
    lost=$(grep -c ' ERROR Failed to validate domain' "$work/run.err" || true)
    if grep -q -e FAILED -e ' ERROR ' "$work/run.err"; then
      failed=1
      echo "validation of $n domains: $validated validated, $lost tasks failed; the errors:" >&2
      grep ' ERROR ' "$work/run.err" | cut -d' ' -f4- | sed -E 's/domain=[^ ]+ ?//g' |
        sort | uniq -c | sort -rn | head -n 5 >&2
    fi
    [ "$validated" -ge "$fewest" ] || fewest=$validated
    [ "$lost" -le "$most" ] || most=$lost
    read -r trig tasks < <(awk -v s="$start" -v e="$end" '
      / Validation triggered for domains/ { t = $1 }
      / Got validation code/ && !g { g = $1 }
      END { printf "%.0f %.0f\n", (t ? t - s : 0), (g ? e - g : 0) }' "$work/run.err")
    read -r cpu peak < <(tail -n 1 "$work/time" | awk '{ printf "%.0f %d\n", ($2 + $3) * 1e6, $4 }')
    sum_all=$((sum_all + end - start)); sum_trig=$((sum_trig + trig)); sum_tasks=$((sum_tasks + tasks))
    sum_cpu=$((sum_cpu + cpu)); [ "$peak" -le "$rss" ] || rss=$peak
  done
  echo "$((sum_all / runs / 1000)) $((sum_trig / runs / 1000)) $((sum_tasks / runs / 1000))" \
    "$((sum_cpu / runs / 1000)) $((rss / 1024)) $fewest $most"
}

report() { # n wall triggers tasks cpu rss validated failed
  printf 'validation of %d domain(s): %d ms (triggers %d ms, tasks %d ms), CPU %d ms, peak RSS %d MB, %d of %d validated, %d tasks failed; mean of %d\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$1" "$8" "$runs"
}

echo "limit of open files: $nofile; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure 1 >/dev/null   # warm-up: BIND's zones, Dovecot's index, the page cache
read -r one one_trig one_tasks one_cpu one_rss one_ok one_lost < <(measure 1)
report 1 "$one" "$one_trig" "$one_tasks" "$one_cpu" "$one_rss" "$one_ok" "$one_lost"
if [ "$count" -gt 1 ]; then
  read -r many many_trig many_tasks many_cpu many_rss many_ok many_lost < <(measure "$count")
  report "$count" "$many" "$many_trig" "$many_tasks" "$many_cpu" "$many_rss" "$many_ok" "$many_lost"
  awk -v n="$count" -v a="$many" -v b="$one" -v ta="$many_tasks" -v tb="$one_tasks" \
    'BEGIN { printf "ratio %d / 1: %.2f whole run, %.2f task phase (%d tasks one after another: about %d)\n",
             n, a / b, (tb ? ta / tb : 0), n, n }'
fi
[ -z "$failed" ] || exit 1

#!/usr/bin/env bash
# `zavrin validation` of 50 domains beside 1 domain, against the sandbox CA confirming each code
# as soon as BIND serves it, a real BIND (one zone per domain) and a real Dovecot; prints the mean
# wall times of the whole run, of the triggers (one request after another, as the command must)
# and of the task phase, and their ratios (the task phase of 50 domains beside that of 1 shows
# whether the tasks really run in parallel).
#
#   bench/validation.sh [build dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vstack_root=$(cd "$here/.." && pwd)
vstack_build=$(cd "${1:-$vstack_root/build}" && pwd)
runs=${2:-5}
. "$vstack_root/scripts/servers/validation-stack"

# In memory when /dev/shm allows it: BIND writes a journal entry for every update, and disk
# flushes of a busy machine would otherwise dominate the figures.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'vstack_stop; rm -rf "$work"' EXIT

domains=()
for i in $(seq -w 1 50); do domains+=("d$i.bench.test"); done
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

# Each run starts from the seed (no domain validated) and an empty mailbox.
fresh() {
  curl -fsS -X POST -d '' "$vstack_mgmt_url/reset" >/dev/null
  rm -f "$work"/dovecot/Maildir/new/* "$work"/dovecot/Maildir/cur/*
}

# Stamps every log line with the wall clock in microseconds (no fork per line).
stamp() { while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done; }

# Runs `runs` validations of the first N domains; prints the mean milliseconds of the whole run,
# of the triggers (login to "Validation triggered") and of the tasks ("Got validation code" to
# the end).
measure() {
  local n=$1 list sum_all=0 sum_trig=0 sum_tasks=0 start end
  list=$(IFS=,; echo "${domains[*]:0:$n}")
  for _ in $(seq "$runs"); do
    fresh
    start=${EPOCHREALTIME/./}
    { vstack_validation --domains "$list" 2>&1 >/dev/null || echo "FAILED status $?"; } | stamp >"$work/run.err"
    end=${EPOCHREALTIME/./}
    if grep -q -e FAILED -e ' ERROR ' "$work/run.err"; then cat "$work/run.err" >&2; exit 1; fi
    read -r trig tasks < <(awk -v s="$start" -v e="$end" '
      / Validation triggered for domains/ { t = $1 }
      / Got validation code/ && !g { g = $1 }
      END { printf "%.0f %.0f\n", t - s, e - g }' "$work/run.err")
    sum_all=$((sum_all + end - start)); sum_trig=$((sum_trig + trig)); sum_tasks=$((sum_tasks + tasks))
  done
  echo "$((sum_all / runs / 1000)) $((sum_trig / runs / 1000)) $((sum_tasks / runs / 1000))"
}

measure 1 >/dev/null   # warm-up: BIND's zones, Dovecot's index, the page cache
read -r one one_trig one_tasks < <(measure 1)
read -r fifty fifty_trig fifty_tasks < <(measure 50)
echo "validation of 1 domain:   ${one} ms (triggers ${one_trig} ms, task ${one_tasks} ms; mean of $runs)"
echo "validation of 50 domains: ${fifty} ms (triggers ${fifty_trig} ms, tasks ${fifty_tasks} ms; mean of $runs)"
awk -v a="$fifty" -v b="$one" -v ta="$fifty_tasks" -v tb="$one_tasks" \
  'BEGIN { printf "ratio 50 / 1: %.2f whole run, %.2f task phase (50 tasks one after another: about 50)\n", a / b, ta / tb }'

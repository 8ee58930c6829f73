#!/usr/bin/env bash
# Timing helpers of the benches that put one of our programs beside kubectl, whole process, in
# alternating rounds (ours then kubectl, kubectl then ours, ...), so that load that comes and
# goes on a shared machine falls on both alike and each round gives one ratio. Sourced.
#   wall_us CMD...               runs CMD with its output dropped; prints its wall time in µs
#   alternate RUNS OURS THEIRS DIR
#                                RUNS rounds of the commands OURS and THEIRS (each prints one
#                                time in µs), the first of a round alternating; the times go to
#                                DIR/ours and DIR/theirs, one a line, round by round
#   summary LABEL < µs a line    "LABEL median X ms (lowest-highest) mean Y ms (N runs)"
#   ratio_line LABEL OURS THEIRS the per-round ratios of two such files, line by line: "LABEL:
#                                median Rx [lowest, highest] over N alternating rounds"

wall_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

alternate() {
  # odd names: the commands may read globals called ours, theirs, runs or dir
  local _rounds=$1 _ours=$2 _theirs=$3 _dir=$4 _i
  : >"$_dir/ours"
  : >"$_dir/theirs"
  for _i in $(seq 1 "$_rounds"); do
    if ((_i % 2)); then
      $_ours >>"$_dir/ours"
      $_theirs >>"$_dir/theirs"
    else
      $_theirs >>"$_dir/theirs"
      $_ours >>"$_dir/ours"
    fi
  done
}

summary() {
  sort -n | awk -v label="$1" '
    { t[NR] = $1; sum += $1 }
    END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
          printf "%-48s median %8.1f ms (%.1f-%.1f)   mean %8.1f ms   (%d runs)\n",
                 label, m / 1000, t[1] / 1000, t[NR] / 1000, sum / NR / 1000, NR }'
}

ratio_line() {
  paste "$2" "$3" | awk '$2 > 0 { print $1 / $2 }' | sort -g | awk -v label="$1" '
    { r[NR] = $1 }
    END { if (NR == 0) { printf "%s: no rounds\n", label; exit }
          m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2;
          printf "%s: median %.2fx [%.2f, %.2f] over %d alternating rounds\n", label, m, r[1], r[NR], NR }'
}

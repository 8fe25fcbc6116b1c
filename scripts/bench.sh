#!/usr/bin/env bash
# Runs the benchmarks behind bench/RESULTS.md and writes their figures to one folder:
#   micro      Google Benchmark programs (bench/*_bench.cpp): 4 MiB task decryption against the
#              single-core private-key rate, run-key generation race against one generation,
#              logging, protocol
#   cold       a whole plugin run answering a 404 request against a program that only starts
#              and makes one RSA-2048 key (hyperfine, in rounds), and where the run spends its
#              time (strace -f -ttt)
#   execute    an execute request for a trivial bot in the base environment, against the bot
#              alone, one key generation, one environment export and one Python start
#   memory     peak resident size (/usr/bin/time -v) of an execute request with a 16 MiB task
#   output     an execute request whose bot prints 200 MiB in lines, against the trivial bot
#   answer     peak resident size of execute answers of 16 and 512 MiB, written as a stream
#              (bench/answer_memory_bench.py)
#   envcache   a bot with its own dependencies in its kept environment (botEnvCacheSize), against
#              the trivial bot in the base environment (bench/env_cache_bench.py)
#   real       the real micromamba (each version in QRP_BENCH_MICROMAMBA, default 1.5.12, built
#              by scripts/build-micromamba.sh): base-environment bots, first runs with their own
#              environment against `micromamba create` alone, cached runs, on a tiny environment
#              and on one of 300 packages and 100 MB (bench/real_micromamba_bench.py)
# The whole-program runs use an agent-sim sandbox with the stand-in micromamba installed
# (bench/program_bench.py prepare). Missing dependencies are installed first (scripts/
# install-deps.sh, then the Debian packages hyperfine, strace and time).
#
#   scripts/bench.sh                    everything; build folder build/bench (Release)
#   QRP_BUILD_DIR=DIR                   use (or configure) another build folder
#   QRP_BENCH_OUT=DIR                   where the figures go (default BUILD/bench-results)
#   QRP_BENCH_ONLY="cold execute"       only these parts
#   QRP_BENCH_ROUNDS=N                  rounds of the cold benchmark (default 5, 10 runs each)
#   QRP_JOBS=N                          parallel build jobs (default 1)
#   QRP_BENCH_PRIORITY=N                run in a session of its own whose scheduling group has
#                                       nice N (e.g. -10; needs root), so that other sessions'
#                                       work on a shared machine disturbs the figures less
# The summary (Markdown) is printed at the end and kept in OUT/summary.md.
set -euo pipefail
if [[ -n "${QRP_BENCH_PRIORITY:-}" && -z "${QRP_BENCH_IN_SESSION:-}" ]]; then
  # The kernel shares CPU time between sessions (autogroups) first, whatever their thread count.
  export QRP_BENCH_IN_SESSION=1
  exec setsid -w bash -c 'echo "$QRP_BENCH_PRIORITY" >/proc/self/autogroup && exec "$0" "$@"' \
    "$0" "$@"
fi
cd "$(dirname "$0")/.."
repo="$PWD"
python=/usr/bin/python3

build="${QRP_BUILD_DIR:-build/bench}"
out="${QRP_BENCH_OUT:-$build/bench-results}"
only="${QRP_BENCH_ONLY:-micro cold execute memory output envcache real}"
rounds="${QRP_BENCH_ROUNDS:-5}"

wants() { [[ " $only " == *" $1 "* ]]; }
step() { printf '\n==> %s\n' "$*" >&2; }

scripts/install-deps.sh
missing=()
for tool in hyperfine strace; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]} > 0)); then
  step "Installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

step "Building (Release) in $build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRP_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "${QRP_JOBS:-1}" --target quorvane-rpa-plugin keygen_reference \
  crypto_bench log_bench protocol_bench >/dev/null
plugin="$(cd "$build" && pwd)/quorvane-rpa-plugin"
keygen="$(cd "$build" && pwd)/bench/keygen_reference"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "kernel: $(uname -srm)"
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) hardware threads"
  echo "memory: $(free -m | awk '/^Mem:/ {print $2 " MiB"}')"
  echo "openssl: $(openssl version)"
  echo "scheduling group: $(cat /proc/self/autogroup 2>/dev/null || echo n/a)"
  echo "load before: $(uptime)"
} >"$out/machine.txt"

sandbox="$out/sandbox"
if wants cold || wants execute || wants memory || wants output; then
  step "Laying out the sandbox in $sandbox"
  "$python" bench/program_bench.py prepare "$sandbox" "$plugin" >/dev/null
  cp "$sandbox/bench/task_size" "$out/task_size"
fi
b="$sandbox/bench"
cfg="$sandbox/rpa_agent_plugin_cfg.json"
# The plugin as the agent starts it: from its folder, configuration path first, log to stderr.
run() {
  printf 'cd %q && %q %q %q < %q > %q 2>/dev/null' "$sandbox" "$plugin" "$cfg" \
    "$sandbox/logs/rpa_plugin.log" "$b/$1" "${2:-/dev/null}"
}

if wants micro; then
  step "Micro-benchmarks"
  "$build/bench/crypto_bench" --benchmark_repetitions=5 --benchmark_filter=Decrypt \
    --benchmark_out="$out/crypto_decrypt.json" --benchmark_out_format=json >"$out/crypto_decrypt.txt"
  "$build/bench/crypto_bench" --benchmark_filter=GenerateRunKey \
    --benchmark_out="$out/crypto_keygen.json" --benchmark_out_format=json >"$out/crypto_keygen.txt"
  "$python" - "$out" <<'EOF'
import json, sys
out = sys.argv[1]
runs = []
for name in ("crypto_decrypt.json", "crypto_keygen.json"):
    with open(out + "/" + name) as f:
        runs += json.load(f)["benchmarks"]
with open(out + "/crypto_bench.json", "w") as f:
    json.dump({"benchmarks": runs}, f)
EOF
  # Some colour codes stay in spite of the flag.
  plain() { sed 's/\x1b\[[0-9;]*m//g'; }
  "$build/bench/log_bench" --benchmark_color=false 2>&1 | plain >"$out/log_bench.txt"
  "$build/bench/protocol_bench" --benchmark_color=false 2>&1 | plain >"$out/protocol_bench.txt"
fi

if wants cold; then
  step "Cold request: $rounds rounds of 10 runs each"
  rm -f "$out"/cold-*.json
  for r in $(seq "$rounds"); do
    hyperfine --style none --warmup 2 --runs 10 --export-json "$out/cold-$r.json" \
      -n plugin-404 "$(run not_found.http)" -n keygen-reference "$keygen" \
      -n plugin-version "$plugin Version" >/dev/null
  done
  step "Cold request: where the time goes (strace)"
  rm -f "$out"/trace-*.txt
  for i in $(seq 15); do
    (cd "$sandbox" && strace -f -ttt --seccomp-bpf -o "$out/trace-$i.txt" \
      -e trace=execve,openat,read,write,clone,clone3,futex,exit,exit_group \
      "$plugin" "$cfg" "$sandbox/logs/rpa_plugin.log" <"$b/not_found.http" >/dev/null 2>&1)
  done
  "$python" bench/program_bench.py breakdown "$out"/trace-*.txt >"$out/breakdown.md"
fi

if wants execute; then
  step "Execute overhead"
  rm -f "$out"/execute-*.json
  hyperfine --style none --warmup 1 --runs 12 --export-json "$out/execute-request.json" \
    -n execute-trivial "$(run execute_trivial.http)" >/dev/null
  hyperfine --style none --warmup 2 --runs 40 --export-json "$out/execute-references.json" \
    -n bot-alone "$b/bot_alone.sh" -n keygen-reference "$keygen" \
    -n env-export "$b/env_export.sh" -n python-start "$b/python_start.sh" \
    -n activation "$b/activation.sh" >/dev/null
fi

if wants memory; then
  step "Memory: 16 MiB task"
  rm -f "$out"/memory-*.txt
  for i in 1 2 3; do
    (cd "$sandbox" && /usr/bin/time -v -o "$out/memory-$i.txt" "$plugin" "$cfg" \
      "$sandbox/logs/rpa_plugin.log" <"$b/execute_16mib.http" >"$out/response-16mib.txt" 2>/dev/null)
    head -1 "$out/response-16mib.txt" | grep -q "200 OK" ||
      { echo "bench.sh: the 16 MiB task was not answered with 200" >&2; exit 1; }
  done
fi

if wants output; then
  step "Output: a bot printing 200 MiB"
  (cd "$sandbox" && eval "$(run execute_output.http "$out/output-response.txt")")
  "$python" bench/program_bench.py check-output "$out/output-response.txt" | tee "$out/output-check.txt"
  rm -f "$out/output-response.txt" "$out"/output-*.json
  hyperfine --style none --warmup 1 --runs 5 --export-json "$out/output-runs.json" \
    -n execute-output "$(run execute_output.http)" \
    -n execute-trivial "$(run execute_trivial.http)" >/dev/null
fi

if wants answer; then
  step "Answer memory: answers of 16 and 512 MiB"
  "$python" bench/answer_memory_bench.py "$plugin" "$out/answer" >"$out/answer.md"
fi

if wants envcache; then
  step "Bot environment cache: a run in a kept environment against a base-environment run"
  "$python" bench/env_cache_bench.py "$plugin" "$out/env-cache" >"$out/env-cache.md"
fi

if wants real; then
  rm -f "$out"/real-*.md
  for v in ${QRP_BENCH_MICROMAMBA:-1.5.12}; do
    step "Real micromamba $v"
    scripts/seed-cache.sh qrp-micromamba "${QRP_MICROMAMBA_CACHE:-/var/cache/qrp-micromamba}" \
      "$(scripts/build-micromamba.sh "$v" --key)"
    exe=$(scripts/build-micromamba.sh "$v")
    "$python" bench/real_micromamba_bench.py "$plugin" "$exe" "$v" "$out/real-$v" >"$out/real-$v.md"
  done
fi

echo "load after: $(uptime)" >>"$out/machine.txt"
{
  cat "$out/machine.txt"
  echo
  "$python" bench/program_bench.py summary "$out"
  [[ -f "$out/breakdown.md" ]] && { echo "### Cold request breakdown"; echo; cat "$out/breakdown.md"; }
  [[ -f "$out/output-check.txt" ]] && { echo; echo "Output check: $(cat "$out/output-check.txt")"; }
  [[ -f "$out/answer.md" ]] && { echo; cat "$out/answer.md"; }
  [[ -f "$out/env-cache.md" ]] && { echo; cat "$out/env-cache.md"; }
  for f in "$out"/real-*.md; do
    if [[ -f "$f" ]]; then echo; cat "$f"; fi
  done
} >"$out/summary.md"
cat "$out/summary.md"
echo "(figures in $out; $repo/bench/RESULTS.md quotes them)" >&2

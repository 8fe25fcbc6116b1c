#!/usr/bin/python3
"""Bot environment cache: a bot with its own dependencies, run again, against a bot in the base
environment, through the whole plugin as the agent starts it (stand-in micromamba).

  bench/env_cache_bench.py PLUGIN [OUT_DIR] [--runs N]

Lays out an agent-sim sandbox in OUT_DIR/sandbox (as bench/program_bench.py prepare does), sets
conda.executor.botEnvCacheSize, makes the cached environment once (not timed), then times N runs
of each request, the two alternating so that a change in the machine's load falls on both:

  base-env      the trivial bot, no dependencies of its own: runs in the base environment
  cached-env    the same bot whose environment file asks for packages the base env lacks:
                runs in its cached environment, made by the first, untimed run

The goal is median(cached-env) / median(base-env) <= 1.1. For context it also times a few runs
of the second request without the setting (the environment made and removed in every run) and
the one run that made the cached environment. Prints Markdown; keeps the times in
OUT_DIR/env-cache.json.
"""

import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program_bench  # noqa: E402

OWN_DEPS = "name: invoices\ndependencies:\n  - python=3.11\n  - numpy=1.26.4\n  - pandas=2.1.0\n"
CACHE_SIZE = 4


def request(sim, sandbox, cfg, execution_id, deps):
    task = json.loads(program_bench.task_json(sim, sim.bundle(program_bench.TRIVIAL_BOT),
                                              execution_id))
    task["dependencies"] = sim.b64(deps.encode("utf-8"))
    return program_bench.execute_request(sim, sandbox, cfg, json.dumps(task).encode("utf-8"))


def bootstrap_ratio(a, b, draws=2000):
    rng = random.Random(1)
    ratios = sorted(statistics.median(rng.choices(a, k=len(a))) /
                    statistics.median(rng.choices(b, k=len(b))) for _ in range(draws))
    return ratios[int(draws * 0.025)], ratios[int(draws * 0.975) - 1]


def main(argv):
    runs = 10
    if "--runs" in argv:
        i = argv.index("--runs")
        runs = int(argv[i + 1])
        del argv[i:i + 2]
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    plugin = os.path.abspath(argv[0])
    out = os.path.abspath(argv[1] if len(argv) > 1 else "env-cache-bench")
    sandbox_dir = os.path.join(out, "sandbox")
    os.makedirs(out, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(HERE, "program_bench.py"), "prepare",
                    sandbox_dir, plugin], check=True, stdout=subprocess.DEVNULL)

    sim = program_bench.agent_sim()
    sandbox = sim.Sandbox(sandbox_dir)
    cfg = sandbox.load_config()
    requests = {
        "base-env": request(sim, sandbox, cfg, "bench-base", ""),
        "cached-env": request(sim, sandbox, cfg, "bench-own", OWN_DEPS),
    }
    cfg_path = os.path.join(sandbox.root, "rpa_agent_plugin_cfg.json")
    log_path = os.path.join(sandbox.root, "logs", "rpa_plugin.log")

    def set_cache(size):
        c = sandbox.load_config()
        if size is None:
            c["conda"]["executor"].pop("botEnvCacheSize", None)
        else:
            c["conda"]["executor"]["botEnvCacheSize"] = size
        sandbox.save_config(c)

    def run(name):
        start = time.perf_counter()
        done = subprocess.run([plugin, cfg_path, log_path], input=requests[name],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=sandbox.root)
        took = time.perf_counter() - start
        if not done.stdout.startswith(b"HTTP/1.1 200"):
            raise SystemExit("%s was not answered with 200: %r" % (name, done.stdout[:300]))
        return took

    set_cache(None)
    uncached = [run("cached-env") for _ in range(3)]
    set_cache(CACHE_SIZE)
    first = run("cached-env")
    run("base-env")  # warm-up
    times = {"base-env": [], "cached-env": []}
    for _ in range(runs):
        for name in ("base-env", "cached-env"):
            times[name].append(run(name))
    with open(os.path.join(out, "env-cache.json"), "w") as f:
        json.dump({"times": times, "uncached": uncached, "first": first}, f, indent=1)

    med = statistics.median
    base, cached = times["base-env"], times["cached-env"]
    low, high = bootstrap_ratio(cached, base)
    print("### Bot environment cache (trivial bot, stand-in micromamba)\n")
    print("| | runs | median s | min s |")
    print("|---|---:|---:|---:|")
    print("| base environment | %d | %.3f | %.3f |" % (len(base), med(base), min(base)))
    print("| own dependencies, cached environment | %d | %.3f | %.3f |" % (
        len(cached), med(cached), min(cached)))
    print("| own dependencies, first run (makes the cached environment) | 1 | %.3f | |" % first)
    print("| own dependencies, no cache (made and removed every run) | %d | %.3f | %.3f |" % (
        len(uncached), med(uncached), min(uncached)))
    print("\nRatio cached / base of the medians: **%.3f** (goal at most 1.1); 95%% bootstrap "
          "interval %.3f to %.3f; difference of the medians %.0f ms\n" % (
              med(cached) / med(base), low, high, (med(cached) - med(base)) * 1e3))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

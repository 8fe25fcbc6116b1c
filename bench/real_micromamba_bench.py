#!/usr/bin/python3
"""Bots through the whole plugin with the real micromamba, on an offline channel.

  bench/real_micromamba_bench.py PLUGIN MICROMAMBA VERSION [OUT_DIR] [--runs N]
                                 [--packages N --size-mb M]

MICROMAMBA is an executable built by scripts/build-micromamba.sh, VERSION its version. Makes a
channel with tests/fixtures/channel/make_channel.py (the test channel plus N generated data
packages of about M MB in all, default 300 and 100, and bench-all depending on every one of
them), points micromamba at it the way a site points it at its mirror (MAMBARC), installs the
real micromamba through the plugin's install request (served on 127.0.0.1) and then times, the
requests of one round alternating so that a change in the machine's load falls on all of them:

  base          a trivial bot without dependencies of its own: runs in the base environment
  tiny-first    the same bot asking for rpa-helpers (2 packages the base environment lacks):
                its environment is made, the bot runs, the environment is removed
  big-first     the same with bench-all (N + 1 packages, about M MB)
  create-tiny   `micromamba create -f FILE` of the tiny file alone, in the same root (the
  create-big    environment removed after each, untimed): the reference of the first runs
  tiny-cached   tiny-first and big-first with conda.executor.botEnvCacheSize set: the
  big-cached    environment made by an untimed first run and reused

Goals: median(X-first) / (median(create-X) + median(base)) <= 1.2 and
median(X-cached) / median(base) <= 1.1. Every plugin request holds the plugin's fixed pause of
5 s after the bot's run; the ratios are given for the whole requests, as the agent waits for them,
and with the pause taken out of each plugin request (the stricter figure). Package caches are warm for every timed command (the
channel's packages were extracted once by the untimed runs), as on an agent that has run bots
before. Prints Markdown; keeps the times in OUT_DIR/real-micromamba.json.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program_bench  # noqa: E402
from env_cache_bench import bootstrap_ratio  # noqa: E402

REPO = program_bench.REPO
PYTHON = "/usr/bin/python3"
PAUSE = 5.0  # seconds: the plugin's pause after every bot run


def option(argv, name, default):
    if name in argv:
        i = argv.index(name)
        value = argv[i + 1]
        del argv[i:i + 2]
        return int(value)
    return default


def python_version():
    return subprocess.run([PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          check=True, capture_output=True, text=True).stdout.strip()


def env_file(name, *deps):
    lines = ["name: " + name, "channels:", "  - conda-forge", "dependencies:"]
    return "\n".join(lines + ["  - " + d for d in deps]) + "\n"


def main(argv):
    runs = option(argv, "--runs", 5)
    count = option(argv, "--packages", 300)
    size_mb = option(argv, "--size-mb", 100)
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    plugin, micromamba, version = os.path.abspath(argv[0]), os.path.abspath(argv[1]), argv[2]
    out = os.path.abspath(argv[3] if len(argv) > 3 else "real-micromamba-bench")
    if os.path.exists(os.path.join(out, "sandbox")):
        shutil.rmtree(os.path.join(out, "sandbox"))
    os.makedirs(out, exist_ok=True)

    channels = os.path.join(out, "channels")
    subprocess.run([PYTHON, os.path.join(REPO, "tests", "fixtures", "channel", "make_channel.py"),
                    "--python", PYTHON, "--packages", str(count), "--size-mb", str(size_mb),
                    os.path.join(channels, "conda-forge")], check=True, stdout=subprocess.DEVNULL)
    mambarc = os.path.join(out, "mambarc.yaml")
    with open(mambarc, "w", encoding="utf-8") as f:
        f.write("channels:\n  - conda-forge\nchannel_alias: file://%s\n" % channels)
    os.environ["MAMBARC"] = mambarc

    archive = os.path.join(out, "micromamba.tar.bz2")
    with tarfile.open(archive, "w:bz2") as tar:
        tar.add(micromamba, arcname="bin/micromamba")
    py = python_version()
    base_deps = os.path.join(out, "base.yaml")
    with open(base_deps, "w", encoding="utf-8") as f:
        f.write(env_file("base", "python=" + py, "rpa-core=1.0.0"))
    files = {"tiny": env_file("bot", "python=" + py, "rpa-helpers=0.3.0"),
             "big": env_file("bot", "python=" + py, "bench-all=1.0.0")}

    sim = program_bench.agent_sim()
    sandbox = sim.Sandbox(os.path.join(out, "sandbox"))
    sandbox.ensure(quiet=True)
    subprocess.run([PYTHON, os.path.join(REPO, "tools", "agent-sim"), "install", "--plugin", plugin,
                    "--sandbox", sandbox.root, "--archive", archive, "--micromamba-version",
                    version, "--base-deps", base_deps, "--wait", "1800"],
                   check=True, stdout=subprocess.DEVNULL)
    cfg = sandbox.load_config()
    cfg["logLevel"] = "INFO"  # what the agent ships with
    # The pause of a deployed plugin (agent-sim sets none for local runs): its figures keep it.
    cfg["conda"]["executor"]["pauseAfterRunInSeconds"] = int(PAUSE)
    sandbox.save_config(cfg)
    root = cfg["conda"]["installationPath"]
    cfg_path = sandbox.config_path
    log_path = sandbox.path("logs", "rpa_plugin.log")

    def request(execution_id, deps):
        task = json.loads(program_bench.task_json(
            sim, sim.bundle(program_bench.TRIVIAL_BOT), execution_id))
        task["dependencies"] = sim.b64(deps.encode("utf-8"))
        return program_bench.execute_request(sim, sandbox, cfg, json.dumps(task).encode("utf-8"))

    requests = {"base": request("bench-base", "")}
    for size, deps in files.items():
        requests[size] = request("bench-" + size, deps)
        with open(os.path.join(out, size + ".yaml"), "w", encoding="utf-8") as f:
            f.write(deps)

    def set_cache(size):
        c = sandbox.load_config()
        c["conda"]["executor"].pop("botEnvCacheSize", None)
        if size:
            c["conda"]["executor"]["botEnvCacheSize"] = size
        sandbox.save_config(c)

    def timed(command, **kw):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        return time.perf_counter() - start, done

    def plugin_run(name):
        took, done = timed([plugin, cfg_path, log_path], input=requests[name], cwd=sandbox.root)
        if not done.stdout.startswith(b"HTTP/1.1 200"):
            raise SystemExit("%s was not answered with 200: %r" % (name, done.stdout[:300]))
        return took

    def micromamba_cmd(*args):
        env = dict(os.environ, MAMBA_ROOT_PREFIX=root)
        took, done = timed([os.path.join(root, "micromamba"), *args, "-r", root], env=env)
        if done.returncode != 0:
            raise SystemExit("micromamba %s failed: %s" % (" ".join(args), done.stderr[-2000:]))
        return took

    def create_alone(size):
        took = micromamba_cmd("create", "-y", "-q", "-n", "bench-ref", "-f",
                              os.path.join(out, size + ".yaml"))
        micromamba_cmd("env", "remove", "-y", "-q", "-n", "bench-ref")
        return took

    names = ["base", "tiny-first", "big-first", "create-tiny", "create-big"]
    actions = {"base": lambda: plugin_run("base"),
               "tiny-first": lambda: plugin_run("tiny"), "big-first": lambda: plugin_run("big"),
               "create-tiny": lambda: create_alone("tiny"),
               "create-big": lambda: create_alone("big")}
    for name in names:  # warm-up: packages extracted once, files in the page cache
        actions[name]()
    times = {name: [] for name in names + ["tiny-cached", "big-cached", "base-2"]}
    for _ in range(runs):
        for name in names:
            times[name].append(actions[name]())

    set_cache(4)
    plugin_run("tiny")
    plugin_run("big")
    for _ in range(runs):
        times["base-2"].append(plugin_run("base"))
        times["tiny-cached"].append(plugin_run("tiny"))
        times["big-cached"].append(plugin_run("big"))
    set_cache(None)
    with open(os.path.join(out, "real-micromamba.json"), "w", encoding="utf-8") as f:
        json.dump({"micromamba": version, "packages": count, "size_mb": size_mb, "times": times},
                  f, indent=1)

    med = statistics.median
    print("### Real micromamba %s (bench-all: %d packages, %d MB)\n" % (version, count, size_mb))
    print("| request or command | runs | median s | min s | max s |")
    print("|---|---:|---:|---:|---:|")
    for name, t in times.items():
        print("| %s | %d | %.3f | %.3f | %.3f |" % (name, len(t), med(t), min(t), max(t)))
    print("\n| ratio | goal | whole requests | without the 5 s pause |\n|---|---|---:|---:|")
    for size in files:
        first, create, base = (med(times[size + "-first"]), med(times["create-" + size]),
                               med(times["base"]))
        print("| %s-first / (create-%s + base) | <= 1.2 | **%.3f** | **%.3f** |" % (
            size, size, first / (create + base), (first - PAUSE) / (create + base - PAUSE)))
    for size in files:
        cached, base = times[size + "-cached"], times["base-2"]
        low, high = bootstrap_ratio(cached, base)
        less = [t - PAUSE for t in cached], [t - PAUSE for t in base]
        low2, high2 = bootstrap_ratio(*less)
        print("| %s-cached / base | <= 1.1 | **%.3f** (95 %% interval %.3f-%.3f) | **%.3f** "
              "(%.3f-%.3f) |" % (size, med(cached) / med(base), low, high,
                                 med(less[0]) / med(less[1]), low2, high2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

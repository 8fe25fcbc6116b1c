#!/usr/bin/python3
"""Whole-program benchmarks of the plugin: the pieces that scripts/bench.sh strings together.

The timing itself is done by hyperfine (wall time), /usr/bin/time -v (peak resident size) and
strace -ttt (where a cold request spends its time); this helper lays the inputs out and reads
their outputs:

  prepare SANDBOX             lays out an agent-sim sandbox with micromamba (the stand-in)
                              installed, and writes into SANDBOX/bench the requests and the
                              reference commands (see below)
  breakdown TRACE...          phases of cold 404 runs from strace -f -ttt logs (medians)
  check-output RESPONSE       checks that a 200 MiB output run was captured completely
  peak-rss TIME_V_LOG...      "Maximum resident set size" of /usr/bin/time -v logs, in KiB
  summary BENCH_DIR           the figures and ratios from the files bench.sh left, as Markdown

SANDBOX/bench after prepare:
  not_found.http              request for a path no route has (answered 404)
  execute_trivial.http        a trivial bot (rpa_bot_kit, one result file) in the base env
  execute_16mib.http          the same bot padded to a task of 16 MiB (plaintext JSON)
  execute_output.http         a bot printing 200 MiB in lines of 100 bytes
  bot_alone.sh                the trivial bot run alone, as the plugin runs it in the base env
  env_export.sh               one environment export, the command line the plugin issues
  activation.sh               the environment's activation and deactivation around the bot
  python_start.sh             one start of the base environment's Python
"""

import base64
import importlib.machinery
import importlib.util
import json
import os
import random
import re
import shlex
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
OUTPUT_LINE = "o" * 99 + "\n"
OUTPUT_LINES = 200 * MIB // len(OUTPUT_LINE) + 1  # a little over 200 MiB
TASK_SIZE = 16 * MIB


def agent_sim():
    path = os.path.join(REPO, "tools", "agent-sim")
    loader = importlib.machinery.SourceFileLoader("agent_sim", path)
    found = importlib.util.spec_from_loader("agent_sim", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


TRIVIAL_BOT = """import rpa_bot_kit

with rpa_bot_kit.Bot() as bot:
    bot.write_result("done\\n")
"""

OUTPUT_BOT = """import sys

import rpa_bot_kit

line = %r
write = sys.stdout.write
for _ in range(%d):
    write(line)
sys.stdout.flush()
with rpa_bot_kit.Bot() as bot:
    bot.write_result("done\\n")
""" % (OUTPUT_LINE, OUTPUT_LINES)


def task_json(sim, script, execution_id, pad_to=0):
    task = {
        "executionID": execution_id,
        "context": "system",
        "robotID": "bench-robot",
        "script": sim.b64(script.encode("utf-8")),
        "dependencies": "",
        "executionTimeoutInSeconds": 600,
    }
    text = json.dumps(task)
    if pad_to:
        # A comment line at the end of the script; Base64 grows it by 4/3.
        missing = pad_to - len(text)
        comment = "\n#" + "p" * (missing * 3 // 4)
        task["script"] = sim.b64((script + comment).encode("utf-8"))
        text = json.dumps(task)
        while len(text) < pad_to:  # Base64 rounds in steps of 4
            comment += "p"
            task["script"] = sim.b64((script + comment).encode("utf-8"))
            text = json.dumps(task)
    return text.encode("utf-8")


def execute_request(sim, sandbox, cfg, task):
    encrypted = sim.encrypt_task(sandbox.public_key(), task)
    return sim.http_request(cfg["pluginPath"]["rpaExecute"], "bench-request",
                            body=encrypted.encode("ascii"))


def write_script(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + "\n".join(lines) + "\n")
    os.chmod(path, 0o755)


def cmd_prepare(sandbox_dir, plugin):
    sim = agent_sim()
    sandbox = sim.Sandbox(sandbox_dir)
    sandbox.ensure(quiet=True)
    cfg = sandbox.load_config()
    root = cfg["conda"]["installationPath"]
    if not os.path.exists(os.path.join(root, "micromamba")):
        subprocess.run([sys.executable, os.path.join(REPO, "tools", "agent-sim"), "install",
                        "--plugin", plugin, "--sandbox", sandbox.root],
                       check=True, stdout=subprocess.DEVNULL)
    cfg = sandbox.load_config()
    # The log level the agent ships with; DEBUG would time the log, not the plugin.
    cfg["logLevel"] = "INFO"
    sandbox.save_config(cfg)

    out = sandbox.path("bench")
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    write("not_found.http", sim.http_request("/rpa/not-here", "bench-404"))
    trivial = sim.bundle(TRIVIAL_BOT)
    write("execute_trivial.http",
          execute_request(sim, sandbox, cfg, task_json(sim, trivial, "bench-trivial")))
    big = task_json(sim, trivial, "bench-16mib", pad_to=TASK_SIZE)
    write("execute_16mib.http", execute_request(sim, sandbox, cfg, big))
    write("execute_output.http",
          execute_request(sim, sandbox, cfg,
                          task_json(sim, sim.bundle(OUTPUT_BOT), "bench-output")))

    # The trivial bot alone: the same script, inputs of the same form, the base env's Python.
    alone = os.path.join(out, "alone")
    os.makedirs(os.path.join(alone, "Output"), exist_ok=True)
    with open(os.path.join(alone, "app.py"), "w", encoding="utf-8") as f:
        f.write(trivial)
    inputs = sim.b64(json.dumps({"Public_Key": reference_public_pem(),
                                 "Plugin_Output_Dir": os.path.join(alone, "Output")}).encode())
    env = os.path.join(root, "envs", "base-rpa-env")
    python = os.path.join(env, "bin", "python")
    write_script(os.path.join(out, "bot_alone.sh"),
                 ["cd %s && exec %s app.py %s" % (shlex.quote(alone), shlex.quote(python),
                                                  shlex.quote(inputs))])
    micromamba = os.path.join(root, "micromamba")
    hook = 'eval "$(%s shell hook -s posix -p %s)"' % (shlex.quote(micromamba), shlex.quote(root))
    write_script(os.path.join(out, "env_export.sh"),
                 ["exec sh -c %s >/dev/null" % shlex.quote(
                     hook + " && micromamba env --name base-rpa-env export")])
    # Not part of the goal's reference: what the run line adds around the bot (the hook, the
    # activation and the deactivation of the environment).
    write_script(os.path.join(out, "activation.sh"),
                 ["exec sh -c %s >/dev/null" % shlex.quote(
                     hook + " && micromamba activate base-rpa-env && micromamba deactivate")])
    write_script(os.path.join(out, "python_start.sh"),
                 ["exec %s -c pass" % shlex.quote(python)])
    with open(os.path.join(out, "task_size"), "w") as f:
        f.write("%d\n" % len(big))
    print(out)


def reference_public_pem():
    """A 2048-bit "RSA PUBLIC KEY" block like the run key's, for the bot run alone."""
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "k.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out"], check=True,
                              capture_output=True, text=True).stdout


# ------------------------------------------------------------------ cold request breakdown

LINE = re.compile(r"^(\d+) +(\d+\.\d+) (.*)$")


def phases(trace_path):
    events = []
    with open(trace_path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if m:
                events.append((int(m.group(1)), float(m.group(2)), m.group(3)))
    main = events[0][0]

    def first(pred, after=0.0):
        return next(t for pid, t, text in events if t >= after and pred(pid, text))

    start = events[0][1]
    config = first(lambda p, s: p == main and s.startswith("openat(") and
                   "rpa_agent_plugin_cfg.json" in s)
    spawn = first(lambda p, s: p == main and s.startswith("clone"), config)
    # The generation thread: the first other thread to show up.
    generator = next(p for p, t, s in events if t >= spawn and p != main)
    agent = first(lambda p, s: p == main and s.startswith("openat(") and
                  "agent_core_cfg" in s, config)
    key_done = first(lambda p, s: p == generator and s.startswith("+++ exited"), spawn)
    # The main thread's last call made before the key was there: where it started to wait
    # (a "<... resumed>" line is the end of an earlier call).
    waits = [t for p, t, s in events
             if p == main and agent <= t < key_done and not s.startswith("<...")]
    agent_done = max(waits) if waits else agent
    request = first(lambda p, s: p == main and s.startswith("read(0,"), key_done)
    response = first(lambda p, s: p == main and s.startswith("write(1,"), request)
    end = first(lambda p, s: p == main and s.startswith("+++ exited"), response)
    return {
        "start (exec to configuration read)": config - start,
        "configuration and logger": spawn - config,
        "agent key (read, decrypt, parse)": agent_done - agent,
        "run key (generation, racing)": key_done - spawn,
        "waiting for the run key": key_done - agent_done,
        "services and request (to the response)": response - key_done,
        "of which request read and routing": response - request,
        "response and exit": end - response,
        "whole run": end - start,
    }


def cmd_breakdown(traces):
    rows = [phases(t) for t in traces]
    print("| phase | median ms | min ms | max ms |")
    print("|---|---:|---:|---:|")
    for name in rows[0]:
        values = [r[name] * 1e3 for r in rows]
        print("| %s | %.1f | %.1f | %.1f |" % (name, statistics.median(values), min(values),
                                              max(values)))
    print("\n(%d runs under strace -f -ttt --seccomp-bpf; strace slows system calls down, so "
          "the phases add up to more than an untraced run)" % len(rows))


# ------------------------------------------------------------------ output and memory

def cmd_check_output(response_path):
    with open(response_path, "rb") as f:
        raw = f.read()
    head, _, body = raw.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode()
    result = json.loads(body)
    out = (result.get("executionDetails") or {}).get("scannerOutLogs", "")
    # Every captured line is followed by one blank.
    line = OUTPUT_LINE[:-1]
    pieces = out.split(" ")
    whole = sum(1 for p in pieces if p == line)
    ok = (status.startswith("HTTP/1.1 200") and whole == OUTPUT_LINES and
          len(out) == OUTPUT_LINES * len(OUTPUT_LINE))
    print("%s; %d of %d lines captured whole (%.1f MiB); %s" % (
        status, whole, OUTPUT_LINES, OUTPUT_LINES * len(OUTPUT_LINE) / MIB,
        "complete" if ok else "INCOMPLETE"))
    return 0 if ok else 1


def peak_rss_kib(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    raise SystemExit("no peak resident size in " + path)


def cmd_peak_rss(paths):
    for p in paths:
        print(peak_rss_kib(p))


# ------------------------------------------------------------------ summary

def hyperfine_times(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return {r["command"]: r["times"] for r in data["results"]}


def collect(paths):
    """Times of each command over several hyperfine exports (rounds)."""
    times = {}
    for p in paths:
        for name, ts in hyperfine_times(p).items():
            times.setdefault(name, []).extend(ts)
    return times


def bootstrap_ratio(a, b, draws=2000):
    """A 95% interval of median(a) / median(b), resampling both (fixed seed)."""
    rng = random.Random(1)
    ratios = sorted(statistics.median(rng.choices(a, k=len(a))) /
                    statistics.median(rng.choices(b, k=len(b))) for _ in range(draws))
    return ratios[int(draws * 0.025)], ratios[int(draws * 0.975) - 1]


def cmd_summary(bench_dir):
    def files(prefix):
        return sorted(os.path.join(bench_dir, n) for n in os.listdir(bench_dir)
                      if n.startswith(prefix) and n.endswith(".json"))

    med = statistics.median
    out = []
    cold = collect(files("cold-"))
    if cold:
        plugin, ref = cold["plugin-404"], cold["keygen-reference"]
        rounds = []
        for p in files("cold-"):
            t = hyperfine_times(p)
            rounds.append(med(t["plugin-404"]) / med(t["keygen-reference"]))
        out.append("### Cold request (404)\n")
        out.append("| | runs | median ms | min ms |")
        out.append("|---|---:|---:|---:|")
        out.append("| plugin, 404 request | %d | %.1f | %.1f |" % (len(plugin), med(plugin) * 1e3,
                                                              min(plugin) * 1e3))
        out.append("| reference: start + one RSA-2048 generation | %d | %.1f | %.1f |" % (
            len(ref), med(ref) * 1e3, min(ref) * 1e3))
        if "plugin-version" in cold:
            version = cold["plugin-version"]
            out.append("| plugin, Version command (start, version record, exit) | %d | %.1f | %.1f |" % (
                len(version), med(version) * 1e3, min(version) * 1e3))
        low, high = bootstrap_ratio(plugin, ref)
        out.append("\nRatio of the medians: **%.2f** (goal at most 0.85); 95%% bootstrap interval "
                   "%.2f to %.2f; per round: %s\n" % (
                       med(plugin) / med(ref), low, high, ", ".join("%.2f" % r for r in rounds)))

    ex = collect(files("execute-"))
    if ex:
        total, alone = med(ex["execute-trivial"]), med(ex["bot-alone"])
        keygen, export, python = (med(ex["keygen-reference"]), med(ex["env-export"]),
                                  med(ex["python-start"]))
        overhead = total - 5.0 - alone
        reference = keygen + export + python
        out.append("### Execute overhead (trivial bot, base environment)\n")
        out.append("| | runs | median ms |")
        out.append("|---|---:|---:|")
        for label, key in (("execute request, whole run", "execute-trivial"),
                           ("the bot alone", "bot-alone"),
                           ("key generation (reference program)", "keygen-reference"),
                           ("one environment export", "env-export"),
                           ("one Python start", "python-start")):
            out.append("| %s | %d | %.1f |" % (label, len(ex[key]), med(ex[key]) * 1e3))
        if "activation" in ex:
            out.append("| not in the reference: activation and deactivation around the bot | %d "
                       "| %.1f |" % (len(ex["activation"]), med(ex["activation"]) * 1e3))
        out.append("\nOverhead = %.1f - 5000 - %.1f = %.1f ms; reference sum = %.1f ms; "
                   "ratio **%.2f** (goal at most 1.3)\n" % (
                       total * 1e3, alone * 1e3, overhead * 1e3, reference * 1e3,
                       overhead / reference))
        if "activation" in ex:
            activation = med(ex["activation"])
            out.append("Without the activation around the bot: (%.1f - %.1f) / %.1f = %.2f\n" % (
                overhead * 1e3, activation * 1e3, reference * 1e3,
                (overhead - activation) / reference))

    outp = collect(files("output-"))
    if outp:
        big, small = med(outp["execute-output"]), med(outp["execute-trivial"])
        size = OUTPUT_LINES * len(OUTPUT_LINE) / MIB
        out.append("### Output capture (bot printing %.1f MiB in lines)\n" % size)
        out.append("| | runs | median s |")
        out.append("|---|---:|---:|")
        out.append("| execute, bot printing %.0f MiB | %d | %.2f |" % (size, len(
            outp["execute-output"]), big))
        out.append("| execute, trivial bot | %d | %.2f |" % (len(outp["execute-trivial"]), small))
        out.append("\nRate = %.1f MiB / (%.2f - %.2f) s = **%.0f MiB/s** (goal at least 150)\n" % (
            size, big, small, size / (big - small)))
    memory = sorted(n for n in os.listdir(bench_dir) if n.startswith("memory-"))
    if memory:
        with open(os.path.join(bench_dir, "task_size"), encoding="utf-8") as f:
            task = int(f.read())
        peaks = [peak_rss_kib(os.path.join(bench_dir, n)) * 1024 for n in memory]
        out.append("### Memory (task of %.1f MiB, plaintext JSON)\n" % (task / MIB))
        out.append("Peak resident size over %d runs: median %.1f MiB, largest %.1f MiB; "
                   "largest / task = **%.2f** (goal at most 6)\n" % (
                       len(peaks), med(peaks) / MIB, max(peaks) / MIB, max(peaks) / task))

    crypto = os.path.join(bench_dir, "crypto_bench.json")
    if os.path.exists(crypto):
        with open(crypto, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
        decrypt = [r for r in runs if r["name"].startswith("BM_Decrypt4MiBTask") and
                   r.get("run_type") == "iteration"]
        if decrypt:
            ratios = [r["ratio"] for r in decrypt]
            out.append("### Large task (4 MiB) decryption\n")
            out.append("| repetition | pieces/s | single-core ops/s | ratio |")
            out.append("|---:|---:|---:|---:|")
            for i, r in enumerate(decrypt, 1):
                out.append("| %d | %.0f | %.0f | %.2f |" % (i, r["pieces_per_s"],
                                                        r["single_core_ops_per_s"], r["ratio"]))
            out.append("\nMedian ratio **%.2f** (goal at least 1.7 on two cores)\n" % med(ratios))
        keygen = [r for r in runs if r["name"].startswith("BM_GenerateRunKey") and
                  r.get("run_type") == "iteration"]
        for r in keygen:
            out.append("### Run-key generation (in process, %d iterations)\n" % r["iterations"])
            out.append("Race on %d threads: median %.1f ms; one plain OpenSSL generation: median "
                       "%.1f ms; ratio **%.2f**\n" % (r["racers"], r["race_median_ms"],
                                                       r["plain_median_ms"], r["ratio"]))
            if "faster_of_two_median_ms" in r:
                out.append("Bounds: the faster of two plain generations in a row, median %.1f ms "
                           "(%.2f of one); each of two plain generations at the same time, median "
                           "%.1f ms (%.2f of one alone)\n" % (
                               r["faster_of_two_median_ms"],
                               r["faster_of_two_median_ms"] / r["plain_median_ms"],
                               r["two_at_once_median_ms"],
                               r["two_at_once_median_ms"] / r["plain_median_ms"]))
    print("\n".join(out))


def main(argv):
    if len(argv) >= 2 and argv[0] == "prepare":
        cmd_prepare(argv[1], argv[2] if len(argv) > 2 else os.environ.get("QRP_PLUGIN", ""))
        return 0
    if len(argv) >= 2 and argv[0] == "breakdown":
        cmd_breakdown(argv[1:])
        return 0
    if len(argv) == 2 and argv[0] == "check-output":
        return cmd_check_output(argv[1])
    if len(argv) >= 2 and argv[0] == "peak-rss":
        cmd_peak_rss(argv[1:])
        return 0
    if len(argv) == 2 and argv[0] == "summary":
        cmd_summary(argv[1])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

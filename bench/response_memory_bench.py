#!/usr/bin/python3
"""Peak memory of the plugin answering a run whose result files and console output exceed the
response's size limit (conda.executor.maxResponseSizeInMB), measured on the built binary.

For each limit B (MiB) the bot writes result.json, Result.txt and Error.txt of 0.7 * B MiB each
(every one of them alone fits as Base64, no two of them do) and prints B / 4 MiB of console
output; maxResultFileSizeInMB is B, as a deployment that raises both would set it. The plugin
runs under /usr/bin/time -v; the figure is its peak resident size against B, beside the size of
the answer it wrote and whether that answer is one JSON record.

  bench/response_memory_bench.py PLUGIN OUT_DIR [B ...]     (default B: 64 256)

OUT_DIR keeps the sandbox (bench/program_bench.py prepare) and the /usr/bin/time logs; the
table goes to standard output as Markdown.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_bench  # noqa: E402

MIB = 1 << 20

# The bot digests its files as it writes them: /usr/bin/time counts the bot's peak with the
# plugin's, and reading a file whole for its digest (rpa_bot_kit.write_manifest) would be it.
BOT = """import hashlib, os, sys
import rpa_bot_kit

bot = rpa_bot_kit.Bot()
chunk = b"r" * (1 << 20)
digests = {}
for name in ("result.json", "Result.txt", "Error.txt"):
    md5 = hashlib.md5()
    with open(os.path.join(bot.output_dir, name), "wb") as f:
        for _ in range(%(file_mib)d):
            f.write(chunk)
            md5.update(chunk)
    digests[name] = md5.hexdigest()
line = "o" * 99 + "\\n"
for _ in range(%(out_lines)d):
    sys.stdout.write(line)
sys.stdout.flush()
with open(os.path.join(bot.output_dir, "meta.crypt"), "w") as f:
    f.write(rpa_bot_kit.encrypt_manifest(bot.public_key, rpa_bot_kit.manifest_plaintext(digests)))
"""


def peak_kib(log):
    with open(log, encoding="utf-8") as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    raise SystemExit("no peak in %s" % log)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    plugin, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    budgets = [int(b) for b in sys.argv[3:]] or [64, 256]
    sandbox_dir = os.path.join(out, "sandbox")
    os.makedirs(out, exist_ok=True)
    program_bench.cmd_prepare(sandbox_dir, plugin)
    sim = program_bench.agent_sim()
    sandbox = sim.Sandbox(sandbox_dir)
    rows = []
    for budget in budgets:
        cfg = sandbox.load_config()
        cfg["conda"]["executor"]["maxResponseSizeInMB"] = budget
        cfg["conda"]["executor"]["maxResultFileSizeInMB"] = budget
        sandbox.save_config(cfg)
        script = BOT % {"file_mib": budget * 7 // 10, "out_lines": budget * MIB // 4 // 100}
        task = program_bench.task_json(sim, sim.bundle(script), "bench-budget-%d" % budget)
        request = program_bench.execute_request(sim, sandbox, cfg, task)
        log = os.path.join(out, "time-%d.txt" % budget)
        response = os.path.join(out, "response-%d.txt" % budget)
        with open(response, "wb") as stdout:
            subprocess.run(["/usr/bin/time", "-v", "-o", log, plugin, sandbox.config_path,
                            sandbox.path("logs", "rpa_plugin.log")],
                           input=request, stdout=stdout, stderr=subprocess.DEVNULL,
                           cwd=sandbox.root, check=True)
        with open(response, "rb") as f:
            raw = f.read()
        head, _, body = raw.partition(b"\r\n\r\n")
        try:
            record = json.loads(body)
            kept = [k for k in ("executionMessages", "result", "error")
                    if record.get("executionOutput", {}).get(k)]
            shape = "JSON, status %s, files: %s" % (record.get("status"), ", ".join(kept) or "none")
        except ValueError:
            shape = "not JSON: %r" % body[:80]
        os.remove(response)
        peak = peak_kib(log)
        rows.append((budget, head.split(b"\r\n", 1)[0].decode(), len(body) / MIB, peak / 1024,
                     peak / 1024 / budget, shape))
    print("| limit B (MiB) | status line | answer (MiB) | peak RSS (MiB) | peak / B | answer |")
    print("|---:|---|---:|---:|---:|---|")
    for budget, status, size, peak, ratio, shape in rows:
        print("| %d | %s | %.1f | %.1f | %.2f | %s |" % (budget, status, size, peak, ratio, shape))


if __name__ == "__main__":
    main()

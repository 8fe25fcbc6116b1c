#!/usr/bin/python3
"""Peak memory of the plugin against the size of its answer, measured on the built binary: the
answer is written as a stream, so its peak should not grow with it.

For each answer size A (MiB) the bot writes result.json, Result.txt and Error.txt of a quarter of
A each (together A as Base64) and prints 100 KiB of console output; the response budget is the
default (512 MiB), which every answer fits. The plugin runs under /usr/bin/time -v, ROUNDS times
per size; the figure is the largest peak resident size of each size and the ratio of the largest
answer's peak to the smallest one's (goal: at most 1.2 for 512 MiB over 16 MiB). Each answer is
checked: status 200, one JSON record with all three files, a Content-Length (when sent) equal
to the body.

  bench/answer_memory_bench.py PLUGIN OUT_DIR [A ...]     (default A: 16 512; ROUNDS=3)

OUT_DIR keeps the sandbox (bench/program_bench.py prepare) and the /usr/bin/time logs; the
table goes to standard output as Markdown.
"""

import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_bench  # noqa: E402

MIB = 1 << 20

# Each file a little under A/4 MiB, so that the three fit the 512 MiB budget as Base64.
# The bot digests its files as it writes them, so that its own peak (which /usr/bin/time counts
# with the plugin's) stays small.
BOT = """import hashlib, os, sys
import rpa_bot_kit

bot = rpa_bot_kit.Bot()
chunk = bytes(range(256)) * 4096
digests = {}
for name in ("result.json", "Result.txt", "Error.txt"):
    md5 = hashlib.md5()
    with open(os.path.join(bot.output_dir, name), "wb") as f:
        left = %(file_bytes)d
        while left > 0:
            piece = chunk[:left]
            f.write(piece)
            md5.update(piece)
            left -= len(piece)
    digests[name] = md5.hexdigest()
line = "o" * 99 + "\\n"
for _ in range(1024):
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


def check_answer(path, file_bytes):
    """Reads the answer in pieces (it is large): status line, Content-Length, JSON, file sizes."""
    with open(path, "rb") as f:
        raw = f.read()
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = [l for l in lines if l.lower().startswith(b"content-length:")]
    problems = []
    if not lines[0].startswith(b"HTTP/1.1 200"):
        problems.append(lines[0].decode())
    # (A program from before the streamed answer sends none: its body ends with the stream.)
    if length and int(length[0].split(b":", 1)[1]) != len(body):
        problems.append("Content-Length %r for %d bytes" % (length, len(body)))
    try:
        record = json.loads(body)
    except ValueError:
        return ["not JSON: %r" % body[:80]]
    del raw, body
    out = record.get("executionOutput", {})
    for key in ("executionMessages", "result", "error"):
        data = base64.b64decode(out.get(key, ""))
        if len(data) != file_bytes:
            problems.append("%s: %d bytes" % (key, len(data)))
    return problems


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    plugin, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sizes = [int(a) for a in sys.argv[3:]] or [16, 512]
    rounds = int(os.environ.get("ROUNDS", "3"))
    sandbox_dir = os.path.join(out, "sandbox")
    os.makedirs(out, exist_ok=True)
    program_bench.cmd_prepare(sandbox_dir, plugin)
    sim = program_bench.agent_sim()
    sandbox = sim.Sandbox(sandbox_dir)
    cfg = sandbox.load_config()
    cfg["conda"]["executor"].pop("maxResponseSizeInMB", None)
    cfg["conda"]["executor"].pop("maxResultFileSizeInMB", None)
    sandbox.save_config(cfg)
    rows = []
    for size in sizes:
        file_bytes = size * MIB // 4 - 4096
        script = BOT % {"file_bytes": file_bytes}
        task = program_bench.task_json(sim, sim.bundle(script), "bench-answer-%d" % size)
        request = program_bench.execute_request(sim, sandbox, cfg, task)
        peaks = []
        for r in range(rounds):
            log = os.path.join(out, "time-%d-%d.txt" % (size, r))
            response = os.path.join(out, "answer-%d.txt" % size)
            with open(response, "wb") as stdout:
                subprocess.run(["/usr/bin/time", "-v", "-o", log, plugin, sandbox.config_path,
                                sandbox.path("logs", "rpa_plugin.log")],
                               input=request, stdout=stdout, stderr=subprocess.DEVNULL,
                               cwd=sandbox.root, check=True)
            answer_size = os.path.getsize(response)
            if r == 0:
                problems = check_answer(response, file_bytes)
                if problems:
                    raise SystemExit("answer of %d MiB: %s" % (size, "; ".join(problems)))
            os.remove(response)
            peaks.append(peak_kib(log) / 1024)
        rows.append((size, answer_size / MIB, max(peaks), min(peaks)))
    print("| answer A (MiB) | answer written (MiB) | peak RSS, largest of %d (MiB) | smallest "
          "(MiB) |" % rounds)
    print("|---:|---:|---:|---:|")
    for size, written, peak, low in rows:
        print("| %d | %.1f | %.1f | %.1f |" % (size, written, peak, low))
    print()
    print("peak of the %d MiB answer / peak of the %d MiB answer: **%.2f**"
          % (rows[-1][0], rows[0][0], rows[-1][2] / rows[0][2]))


if __name__ == "__main__":
    main()

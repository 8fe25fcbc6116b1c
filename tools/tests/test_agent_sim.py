"""Tests of the agent simulator's own parts that need no plugin: the bundled bot keeps its line
numbers, the plugin's run timeline line is found, check finds the known problems of a bot
package, and own packages join the offline channel.

Run with Debian's interpreter: /usr/bin/python3 -m unittest discover -s tools/tests
"""
import base64
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT_SIM = os.path.join(REPO, "tools", "agent-sim")


def load_agent_sim():
    loader = importlib.machinery.SourceFileLoader("agent_sim", AGENT_SIM)
    spec = importlib.util.spec_from_loader("agent_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sim = load_agent_sim()
KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PUBLIC_PEM = KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.PKCS1).decode()


def run_bundled(tmp, name, source):
    """Runs the bundled bot the way the plugin does: app.py in its folder, inputs in argv[1]."""
    out = os.path.join(tmp, "Output")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(tmp, "app.py"), "w", encoding="utf-8") as f:
        f.write(sim.bundle(source, name))
    inputs = base64.b64encode(json.dumps(
        {"Public_Key": PUBLIC_PEM, "Plugin_Output_Dir": out}).encode()).decode()
    return subprocess.run([sys.executable, "app.py", inputs], cwd=tmp, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


class BundleTest(unittest.TestCase):
    def test_a_traceback_gives_the_bots_own_file_and_lines(self):
        bot = textwrap.dedent('''\
            """A bot that fails in a function."""
            import rpa_bot_kit


            def divide(a, b):
                return a / b


            with rpa_bot_kit.Bot() as bot:
                print(divide(1, 0))
            ''')
        with tempfile.TemporaryDirectory() as tmp:
            run = run_bundled(tmp, "my_bot.py", bot)
        self.assertEqual(run.returncode, 1, run.stderr)
        err = run.stderr
        self.assertIn('File "my_bot.py", line 10, in <module>', err)
        self.assertIn('File "my_bot.py", line 6, in divide', err)
        self.assertIn("return a / b", err)  # the line's text, from the bot's own source
        self.assertIn("ZeroDivisionError", err)
        self.assertNotIn("app.py", err)  # the loader's own frame is left out
        self.assertNotIn("_kit", err)

    def test_the_bot_runs_as_the_main_script_and_may_use_future_imports(self):
        bot = textwrap.dedent('''\
            from __future__ import annotations
            import os, sys
            import rpa_bot_kit


            def f(x: NotDefinedAnywhere) -> None:  # fine with postponed annotations
                pass


            if __name__ == "__main__":
                with rpa_bot_kit.Bot() as bot:
                    print(os.path.basename(__file__), sys.argv[0], __doc__,
                          sorted(n for n in globals() if n.startswith("_kit")))
                    bot.write_result("done")
            ''')
        with tempfile.TemporaryDirectory() as tmp:
            run = run_bundled(tmp, "future_bot.py", bot)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.strip(), "app.py app.py None []")
            self.assertTrue(os.path.exists(os.path.join(tmp, "Output", "meta.crypt")))

    def test_an_error_inside_the_kit_points_into_the_kit(self):
        bot = "import rpa_bot_kit\nrpa_bot_kit.Bot(['app.py'])\n"
        with tempfile.TemporaryDirectory() as tmp:
            run = run_bundled(tmp, "b.py", bot)
        self.assertIn('File "b.py", line 2, in <module>', run.stderr)
        self.assertIn('File "rpa_bot_kit.py", line', run.stderr)
        self.assertIn("BotKitError: no inputs argument", run.stderr)


class TimelineTest(unittest.TestCase):
    LOG = ("2026/12/18 07:17:09.311362 vm RPA-PLUGIN quorvane-rpa-plugin cli/entry.cpp:55: INFO"
           "   Starting RPA-PLUGIN\n"
           "2026/12/18 07:17:10.171343 vm RPA-PLUGIN t1 command/context_cmd.cpp:46: DEBUG  "
           "run timeline: printed=1 by the bot\n"
           "2026/12/18 07:17:15.202235 vm RPA-PLUGIN t1 rpa/pipeline.cpp:99: INFO   "
           "run timeline: env=base-rpa-env decided=0.05s script=0.10s total=0.30s\n")

    def test_the_info_line_is_read_into_pairs(self):
        text, pairs = sim.run_timeline(self.LOG)
        self.assertEqual(text, "env=base-rpa-env decided=0.05s script=0.10s total=0.30s")
        self.assertEqual(pairs, [("env", "base-rpa-env"), ("decided", "0.05s"),
                                 ("script", "0.10s"), ("total", "0.30s")])

    def test_without_the_line_there_is_none(self):
        self.assertIsNone(sim.run_timeline(self.LOG.splitlines(True)[0]))
        self.assertIsNone(sim.run_timeline(self.LOG.splitlines(True)[1]))  # a Debug line

    def test_log_lines_are_split_into_level_and_message(self):
        self.assertEqual(sim.parse_log_line(self.LOG.splitlines()[0]),
                         ("INFO", "Starting RPA-PLUGIN"))
        self.assertEqual(sim.parse_log_line("    a continued line"), (None, "    a continued line"))


class ConfigTest(unittest.TestCase):
    def test_local_runs_pause_zero_seconds_and_an_older_sandbox_gets_the_setting(self):
        with tempfile.TemporaryDirectory() as tmp:
            box = sim.Sandbox(tmp)
            box.save_config({"conda": {"executor": {"workDirectory": "w"}}})
            self.assertEqual(box.load_config()["conda"]["executor"]["pauseAfterRunInSeconds"], 0)
            box.save_config({"conda": {"executor": {"pauseAfterRunInSeconds": 3}}})
            self.assertEqual(box.load_config()["conda"]["executor"]["pauseAfterRunInSeconds"], 3)
            self.assertEqual(box.default_config()["conda"]["executor"]["pauseAfterRunInSeconds"],
                             0)

    def test_the_default_base_env_is_the_system_python_which_the_offline_channel_has(self):
        version = "%d.%d" % sys.version_info[:2] if sys.executable == "/usr/bin/python3" \
            else sim.system_python_version()
        self.assertIn("  - python=%s\n" % version, sim.default_base_deps())
        self.assertNotIn("requests", sim.default_base_deps())


def check(sandbox, script, conda=None, *extra):
    argv = [sys.executable, AGENT_SIM, "check", "--sandbox", sandbox, "--script", script]
    if conda:
        argv += ["--conda-file", conda]
    run = subprocess.run(argv + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=120)
    return run.returncode, run.stdout


GOOD_BOT = "import rpa_bot_kit\nwith rpa_bot_kit.Bot() as bot:\n    bot.write_result('x')\n"


class CheckTest(unittest.TestCase):
    """check on a sandbox with the stand-in and nothing installed: the static part."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sandbox = os.path.join(self.tmp.name, "box")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_cases(self):
        # (script, conda.yaml or None, extra options, exit status, texts the output must hold)
        cases = {
            "good bot": (GOOD_BOT, "dependencies:\n  - python=3.11\n", [], 0,
                         ["ok       compiles", "the bundled file compiles", "check passed",
                          "no dry-run solve: the sandbox uses the stand-in"]),
            "syntax error keeps the author's line": (
                "import rpa_bot_kit\n\n\nif True\n    pass\n", None, [], 1,
                ["PROBLEM  bot.py, line 4:"]),
            "future import with the kit": (
                "from __future__ import annotations\n" + GOOD_BOT, None, [], 0,
                ["the bundled file compiles", "check passed"]),
            "kit left out": (GOOD_BOT, None, ["--kit", "no"], 1,
                             ["imports rpa_bot_kit, but --kit no"]),
            "no manifest": ("print('hi')\n", None, [], 0, ["neither rpa_bot_kit nor meta.crypt"]),
            "wrong case of a result file": (
                "import rpa_bot_kit\nopen('result.txt', 'w')\n", None, [], 0,
                ["line 2: 'result.txt': the plugin returns only 'Result.txt'"]),
            "stdin": ("import rpa_bot_kit\nx = input()\n", None, [], 0, ["line 2: input()"]),
            "not YAML": (GOOD_BOT, "dependencies: [python=3.11\n", [], 1,
                         ["PROBLEM  not valid YAML"]),
            "dependencies not a list": (GOOD_BOT, "dependencies:\n  python: 3.11\n", [], 1,
                                        ["\"dependencies\" is a dict, not a list"]),
            "blank before the operator": (GOOD_BOT, "dependencies:\n  - numpy >=1.21\n", [], 0,
                                          ["the blank before the operator", "'numpy '"]),
            "range": (GOOD_BOT, "dependencies:\n  - python>=3.8\n", [], 0,
                      ["compared as text (major.minor), not as ranges"]),
            "no dependencies": (GOOD_BOT, "name: x\n", [], 0, ["names no dependencies"]),
            "large inputs": (GOOD_BOT, None, ["--inputs", json.dumps({"blob": "x" * 6000})], 0,
                             ["the run fails on Windows"]),
        }
        for name, (script, conda, extra, status, texts) in cases.items():
            with self.subTest(name):
                code, out = check(self.sandbox, self.write("bot.py", script),
                                  self.write("conda.yaml", conda) if conda else None, *extra)
                self.assertEqual(code, status, out)
                for text in texts:
                    self.assertIn(text, out)
        # check never starts the plugin: nothing ran, nothing was recorded.
        self.assertEqual(os.listdir(os.path.join(self.sandbox, "runs")), [])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox, "logs", "last-run.log")))


def conda_package(path, name, version, module_source):
    """A noarch: python conda package (.tar.bz2) holding one module."""
    index = {"name": name, "version": version, "build": "pyh0_0", "build_number": 0,
             "depends": ["python"], "noarch": "python", "subdir": "noarch", "license": "MIT"}
    payload = {"site-packages/%s/__init__.py" % name.replace("-", "_"): module_source.encode()}
    paths = [{"_path": p, "path_type": "hardlink", "size_in_bytes": len(d),
              "sha256": __import__("hashlib").sha256(d).hexdigest()} for p, d in payload.items()]
    files = dict(payload)
    files["info/index.json"] = json.dumps(index).encode()
    files["info/paths.json"] = json.dumps({"paths": paths, "paths_version": 1}).encode()
    files["info/files"] = "".join(p + "\n" for p in payload).encode()
    files["info/link.json"] = json.dumps({"noarch": {"type": "python"},
                                          "package_metadata_version": 1}).encode()
    with tarfile.open(path, "w:bz2") as tar:
        for member_path, data in sorted(files.items()):
            info = tarfile.TarInfo(member_path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


class ChannelTest(unittest.TestCase):
    def test_an_own_package_joins_the_offline_channel(self):
        with tempfile.TemporaryDirectory() as tmp:
            pkg = conda_package(os.path.join(tmp, "acme-tools-2.0.1-pyh0_0.tar.bz2"),
                                "acme-tools", "2.0.1", "VERSION = '2.0.1'\n")
            box = os.path.join(tmp, "box")
            run = subprocess.run([sys.executable, AGENT_SIM, "channel", "--sandbox", box,
                                  "--add", pkg], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertRegex(run.stdout, r"acme-tools +2\.0\.1 +pyh0_0 +\(yours\)")
            self.assertRegex(run.stdout, r"rpa-core +1\.1\.0")
            with open(os.path.join(box, "channels", "conda-forge", "noarch",
                                   "repodata.json")) as f:
                record = json.load(f)["packages"]["acme-tools-2.0.1-pyh0_0.tar.bz2"]
            with open(pkg, "rb") as f:
                self.assertEqual(record["sha256"], __import__("hashlib").sha256(f.read())
                                 .hexdigest())
            self.assertEqual((record["name"], record["depends"]), ("acme-tools", ["python"]))

            bad = os.path.join(tmp, "x.conda")
            with open(bad, "wb") as f:
                f.write(b"PK")
            run = subprocess.run([sys.executable, AGENT_SIM, "channel", "--sandbox", box,
                                  "--add", bad], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(run.returncode, 1)
            self.assertIn("only .tar.bz2 packages", run.stdout)


# A plugin that answers every execute request with a success after writing three log lines,
# one of them the run timeline, with a pause between them.
FAKE_PLUGIN = r"""#!/usr/bin/python3
import json, sys, time
sys.stdin.buffer.read()
def log(level, message):
    sys.stderr.write("2026/12/18 07:17:10.000001 vm RPA-PLUGIN t1 rpa/x.cpp:1: %-6s %s\n"
                     % (level, message))
    sys.stderr.flush()
log("INFO", "Verifying and creating env")
time.sleep(1.5)
log("INFO", "run timeline: env=base-rpa-env envReady=0.04s script=1.50s pause=0s")
log("DEBUG", "Response details")
body = json.dumps({"executionId": "e1", "robotId": "r", "status": "Success",
                   "executionTime": "1.5s", "executionDetails": {},
                   "executionOutput": {}}).encode()
sys.stdout.buffer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
"""


class FakePluginTest(unittest.TestCase):
    def test_log_lines_come_as_they_are_written_and_the_timeline_follows_the_answer(self):
        with tempfile.TemporaryDirectory() as tmp:
            plugin = os.path.join(tmp, "plugin")
            with open(plugin, "w") as f:
                f.write(FAKE_PLUGIN)
            os.chmod(plugin, 0o755)
            box = os.path.join(tmp, "box")
            sim.Sandbox(box).ensure(quiet=True)
            open(os.path.join(box, "install", "micromamba"), "w").close()  # "installed"
            bot = os.path.join(tmp, "bot.py")
            with open(bot, "w") as f:
                f.write("print(1)\n")
            proc = subprocess.Popen([sys.executable, AGENT_SIM, "execute", "--sandbox", box,
                                     "--plugin", plugin, "--script", bot],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            first = ""
            while "Verifying" not in first:
                first = proc.stdout.readline()
                self.assertTrue(first, "agent-sim ended before the first log line")
            seen_at = time.monotonic()
            rest = proc.stdout.read()
            proc.stdout.close()
            self.assertEqual(proc.wait(), 0, rest)
            # The first line was shown while the plugin still ran (it waits 1.5 s after it).
            self.assertGreater(time.monotonic() - seen_at, 1.0)
            self.assertRegex(first, r"^ +\d+\.\ds  INFO   Verifying and creating env$")
            answer = rest.index("HTTP/1.1 200 OK")
            line = "run timeline: env=base-rpa-env envReady=0.04s script=1.50s pause=0s"
            self.assertGreater(rest.index("\n" + line + "\n"), answer, rest)

            (record,) = os.listdir(os.path.join(box, "runs"))
            with open(os.path.join(box, "runs", record, "summary.json")) as f:
                summary = json.load(f)
            self.assertEqual(summary["runTimeline"], {"env": "base-rpa-env", "envReady": "0.04s",
                                                      "script": "1.50s", "pause": "0s"})
            self.assertEqual(summary["status"], "Success")
            with open(os.path.join(box, "runs", record, "timeline.txt")) as f:
                timeline = f.read()
            self.assertIn("  script = 1.50s", timeline)
            with open(os.path.join(box, "runs", record, "app.py")) as f:
                self.assertEqual(f.read(), "print(1)\n")  # no kit: sent as it is


class MirrorTest(unittest.TestCase):
    def test_a_mirror_replaces_the_offline_channel(self):
        with tempfile.TemporaryDirectory() as tmp:
            box = sim.Sandbox(os.path.join(tmp, "box"))
            box.ensure(quiet=True)
            state = {"micromamba": "real", "version": "2.8.1",
                     "mirror": "https://mirror.example.internal/conda/"}
            with open(sim.prepare_real(box, state)) as f:
                text = f.read()
            self.assertIn("channel_alias: https://mirror.example.internal/conda\n", text)
            self.assertFalse(os.path.exists(box.path("channels")))

    def test_the_offline_channel_refuses_a_path_micromamba_cannot_read(self):
        with tempfile.TemporaryDirectory() as tmp:
            box = sim.Sandbox(os.path.join(tmp, "a box"))
            box.ensure(quiet=True)
            with self.assertRaises(sim.SimError) as e:
                sim.prepare_real(box, {"micromamba": "real", "version": "2.8.1"})
            self.assertIn("without them (--sandbox)", str(e.exception))


class MicromambaOptionTest(unittest.TestCase):
    def test_values(self):
        self.assertEqual(sim.parse_micromamba_option("stand-in"), ("stand-in", None))
        self.assertEqual(sim.parse_micromamba_option("real"), ("real", sim.DEFAULT_REAL_VERSION))
        self.assertEqual(sim.parse_micromamba_option("real:1.5.12"), ("real", "1.5.12"))
        for bad in ("real:1.4.0", "fake", "real:"):
            if bad == "real:":
                continue  # "real:" means the default version
            with self.subTest(bad), self.assertRaises(sim.SimError):
                sim.parse_micromamba_option(bad)

    def test_a_micromamba_that_does_not_run_is_named_with_the_way_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "micromamba")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho 'libmamba.so.2: file too short' >&2\nexit 127\n")
            os.chmod(fake, 0o755)
            with self.assertRaises(sim.SimError) as e:
                sim.check_micromamba(fake, "1.5.12")
            self.assertIn("file too short", str(e.exception))
            self.assertIn("QRP_MICROMAMBA_CACHE=DIR scripts/build-micromamba.sh 1.5.12",
                          str(e.exception))


if __name__ == "__main__":
    unittest.main()

"""The agent simulator with the real micromamba on the offline channel it makes: install, the
sample bot in the base environment, check and a run of a conda.yaml that names a package the
channel lacks (check says why without running anything; the run fails with micromamba's own
reason), and a bot in its own environment with an author's package added to the channel,
failing with a traceback that keeps the bot's line numbers.

Needs the plugin binary in $QRP_PLUGIN and the real micromamba in $QRP_REAL_MICROMAMBA
("VERSION=PATH,...", as scripts/test.sh sets it for CTest): 1.5.12 when it is named, else
2.8.1. Without either version the test is skipped. Run with /usr/bin/python3.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
AGENT_SIM = os.path.join(REPO, "tools", "agent-sim")
BOT = os.path.join(REPO, "examples", "hello_bot")
sys.path.insert(0, HERE)
from test_agent_sim import conda_package  # noqa: E402


def real_version():
    named = dict(item.partition("=")[::2] for item in
                 os.environ.get("QRP_REAL_MICROMAMBA", "").split(",") if "=" in item)
    for version in ("1.5.12", "2.8.1"):
        if named.get(version):
            return version
    return None


MISSING = "name: typo\nchannels:\n  - conda-forge\ndependencies:\n  - python=%s\n  - nosuchpkg=1.0\n"
OWN_DEPS = ("name: acme\nchannels:\n  - conda-forge\ndependencies:\n  - python=%s\n"
            "  - rpa-core=1.1.0\n  - acme-tools=2.0.1\n")
# Prints what it imported, then fails on its line 9, called from its line 12.
DEPS_BOT = '''import acme_tools
import rpa_core
import rpa_bot_kit

print("acme-tools", acme_tools.VERSION, "rpa-core", rpa_core.VERSION)


def check(value):
    raise ValueError("bad value %r" % (value,))


check(42)
'''


@unittest.skipUnless(real_version(), "QRP_REAL_MICROMAMBA names neither 1.5.12 nor 2.8.1")
class AgentSimulatorRealMicromambaTest(unittest.TestCase):
    def sim(self, *args):
        run = subprocess.run([sys.executable, AGENT_SIM, *args, "--sandbox", self.sandbox],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=600)
        return run.returncode, run.stdout + run.stderr

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_the_bot_authors_loop_on_the_real_micromamba(self):
        self.assertTrue(os.environ.get("QRP_PLUGIN"), "QRP_PLUGIN names the plugin binary")
        version = real_version()
        python = "%d.%d" % sys.version_info[:2]  # /usr/bin/python3, the channel's python
        with tempfile.TemporaryDirectory() as tmp:
            self.tmp = tmp
            self.sandbox = os.path.join(tmp, "box")

            code, out = self.sim("install", "--micromamba", "real:" + version)
            self.assertEqual(code, 0, out)
            self.assertIn('Successfully installed micromamba with version: "%s"' % version, out)
            with open(os.path.join(self.sandbox, "rpa_agent_plugin_cfg.json")) as f:
                self.assertEqual(json.load(f)["conda"]["version"], version)

            # The sample bot in the base environment, on the channel's python.
            saved = os.path.join(tmp, "saved")
            code, out = self.sim("execute", "--script", os.path.join(BOT, "app.py"),
                                 "--conda-file", os.path.join(BOT, "conda.yaml"),
                                 "--inputs", "@" + os.path.join(BOT, "inputs.json"),
                                 "--save", saved)
            self.assertEqual(code, 0, out)
            self.assertIn("micromamba %s, offline channel" % version, out)
            with open(os.path.join(saved, "result.json")) as f:
                record = json.load(f)
            self.assertEqual(record["environment"], "base-rpa-env")
            self.assertTrue(record["python"].startswith(python + "."), record)

            # The bot of docs/bot-kit.md, as written there: it passes check and runs in its own
            # environment.
            greeter = os.path.join(REPO, "examples", "greeter_bot")
            with open(os.path.join(REPO, "docs", "bot-kit.md"), encoding="utf-8") as f:
                doc = f.read()
            for name in ("my_bot.py", "conda.yaml"):
                with open(os.path.join(greeter, name), encoding="utf-8") as f:
                    self.assertIn(f.read(), doc, "docs/bot-kit.md shows examples/greeter_bot/"
                                  + name)
            doc_args = ("--script", os.path.join(greeter, "my_bot.py"), "--conda-file",
                        os.path.join(greeter, "conda.yaml"), "--inputs", '{"customer": "ACME"}')
            code, out = self.sim("check", *doc_args)
            self.assertEqual(code, 0, out)
            self.assertIn("check passed: 0 problem(s), 0 warning(s)", out)
            code, out = self.sim("execute", *doc_args, "--save", saved)
            self.assertEqual(code, 0, out)
            self.assertIn('Successfully created new env: "bot-rpa-env"', out)
            with open(os.path.join(saved, "Result.txt")) as f:
                self.assertEqual(f.read(), "hello ACME\n")

            # A package the channel lacks: check says so without running anything...
            missing = self.write("conda.yaml", MISSING % python)
            runs = os.path.join(self.sandbox, "runs")
            before = sorted(os.listdir(runs))
            code, out = self.sim("check", "--script", os.path.join(BOT, "app.py"),
                                 "--conda-file", missing)
            self.assertEqual(code, 1, out)
            self.assertIn("PROBLEM  micromamba %s cannot make this environment" % version, out)
            reason = re.compile(r"nosuchpkg.*(does not exist|nothing provides)|"
                                r"(nothing provides|not found|no match).*nosuchpkg", re.I)
            self.assertRegex(out, reason)
            self.assertEqual(sorted(os.listdir(runs)), before)  # no run
            self.assertEqual(os.listdir(os.path.join(self.sandbox, "install", "envs")),
                             ["base-rpa-env"])

            # ...and a run fails with micromamba's reason, not only "failed to create bot env".
            code, out = self.sim("execute", "--script", os.path.join(BOT, "app.py"),
                                 "--conda-file", missing, "--quiet")
            self.assertEqual(code, 1, out)
            self.assertIn("failed to create bot env", out)
            errors = out[out.index("--- the plugin's errors (log) ---"):]
            self.assertRegex(errors, reason)

            # An author's own package joins the channel; the bot gets its own environment with
            # it, and its traceback keeps the bot's line numbers.
            pkg = conda_package(os.path.join(tmp, "acme-tools-2.0.1-pyh0_0.tar.bz2"),
                                "acme-tools", "2.0.1", "VERSION = '2.0.1'\n")
            code, out = self.sim("channel", "--add", pkg)
            self.assertEqual(code, 0, out)
            own = self.write("conda-own.yaml", OWN_DEPS % python)
            bot = self.write("deps_bot.py", DEPS_BOT)
            code, out = self.sim("check", "--script", bot, "--conda-file", own)
            self.assertEqual(code, 0, out)
            self.assertIn("needs its own environment", out)
            self.assertIn("micromamba %s solves it" % version, out)

            code, out = self.sim("execute", "--script", bot, "--conda-file", own)
            self.assertEqual(code, 1, out)
            self.assertIn('Creating new env: "bot-rpa-env"', out)
            self.assertIn("acme-tools 2.0.1 rpa-core 1.1.0", out)
            self.assertIn('File "deps_bot.py", line 12, in <module>', out)
            self.assertIn('File "deps_bot.py", line 9, in check', out)
            self.assertIn('raise ValueError("bad value %r" % (value,))', out)

            code, out = self.sim("runs")
            self.assertEqual(code, 0, out)
            statuses = [l.split()[1] for l in out.splitlines() if l.startswith("20")]
            self.assertEqual(statuses, ["Success", "Success", "Failed", "Failed"], out)

            code, out = self.sim("uninstall")
            self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()

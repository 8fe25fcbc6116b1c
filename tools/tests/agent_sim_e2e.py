"""The agent simulator driving the built plugin through the bot author's path with the stand-in
micromamba: install from the served stand-in archive, check and run the sample bot with its
inputs (the plugin's log shown as it comes, the run recorded in the sandbox), save and check the
decoded result files, a failing bot whose traceback keeps its own line numbers, then remove
micromamba in the command-line mode.

Needs the plugin binary in $QRP_PLUGIN (CTest sets it). Run with /usr/bin/python3.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT_SIM = os.path.join(REPO, "tools", "agent-sim")
BOT = os.path.join(REPO, "examples", "hello_bot")

# Fails on its line 7, called from its line 10; the kit is bundled in front of it.
FAILING_BOT = '''import rpa_bot_kit


def total(values):
    result = 0
    for v in values:
        result += v
    return result

print("sum:", total([1, 2, "three"]))
'''


class AgentSimulatorTest(unittest.TestCase):
    def sim(self, *args):
        run = subprocess.run([sys.executable, AGENT_SIM, *args, "--sandbox", self.sandbox],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=300)
        return run.returncode, run.stdout + run.stderr

    def test_install_run_the_sample_bot_and_uninstall(self):
        self.assertTrue(os.environ.get("QRP_PLUGIN"), "QRP_PLUGIN names the plugin binary")
        with tempfile.TemporaryDirectory() as tmp:
            self.sandbox = os.path.join(tmp, "sim box")
            saved = os.path.join(tmp, "results")

            code, out = self.sim("install")
            self.assertEqual(code, 0, out)
            self.assertIn('"resultCode": 0', out)
            self.assertTrue(os.path.isdir(os.path.join(self.sandbox, "install", "envs",
                                                       "base-rpa-env")), out)
            with open(os.path.join(self.sandbox, "rpa_agent_plugin_cfg.json")) as f:
                executor = json.load(f)["conda"]["executor"]
            # Local runs ask for no pause; a plugin that does not know the key ignores it.
            self.assertEqual(executor["pauseAfterRunInSeconds"], 0)

            bot_args = ("--script", os.path.join(BOT, "app.py"),
                        "--conda-file", os.path.join(BOT, "conda.yaml"),
                        "--inputs", "@" + os.path.join(BOT, "inputs.json"))
            code, out = self.sim("check", *bot_args)
            self.assertEqual(code, 0, out)
            self.assertIn("runs in base-rpa-env", out)
            self.assertIn("no dry-run solve: the sandbox uses the stand-in", out)

            code, out = self.sim("execute", *bot_args, "--task-in", "body", "--save", saved)
            self.assertEqual(code, 0, out)
            self.assertIn("status:         Success", out)
            self.assertIn("hello_bot: greeting Ada, 3 numbers", out)  # captured output
            # The plugin's log lines came before its answer, with their times.
            progress = re.search(r"^ +\d+\.\ds  INFO   Verifying and creating env$", out, re.M)
            self.assertIsNotNone(progress, out)
            self.assertLess(progress.start(), out.index("HTTP/1.1 200 OK"))
            with open(os.path.join(saved, "Result.txt"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "Hello, Ada! The sum is 6.5.\n")
            with open(os.path.join(saved, "result.json"), encoding="utf-8") as f:
                record = json.load(f)
            self.assertEqual((record["sum"], record["count"], record["environment"]),
                             (6.5, 3, "base-rpa-env"))
            with open(os.path.join(saved, "Error.txt"), encoding="utf-8") as f:
                self.assertIn("'four'", f.read())

            # The run is recorded: answer, log, timeline and the task's parts.
            runs = os.path.join(self.sandbox, "runs")
            (first,) = os.listdir(runs)
            for name in ("answer.json", "plugin.log", "timeline.txt", "summary.json", "app.py",
                         "conda.yaml", "inputs.json"):
                self.assertTrue(os.path.exists(os.path.join(runs, first, name)), name)
            with open(os.path.join(runs, first, "answer.json")) as f:
                self.assertEqual(json.load(f)["status"], "Success")
            with open(os.path.join(runs, first, "timeline.txt")) as f:
                timeline = f.read()
            self.assertRegex(timeline, r"\d\.\d{3}s  INFO   executing command: env activate")
            self.assertRegex(timeline, r"\d\.\d{3}s  answer 200")

            failing = os.path.join(tmp, "sum_bot.py")
            with open(failing, "w") as f:
                f.write(FAILING_BOT)
            code, out = self.sim("execute", "--script", failing)
            self.assertEqual(code, 1, out)
            self.assertIn("status:         Failed", out)
            self.assertIn('File "sum_bot.py", line 10, in <module>', out)
            self.assertIn('File "sum_bot.py", line 7, in total', out)
            self.assertIn("result += v", out)
            self.assertIn("TypeError", out)

            code, out = self.sim("runs")
            self.assertEqual(code, 0, out)
            lines = [l for l in out.splitlines() if l.startswith("20")]
            self.assertEqual(len(lines), 2, out)
            self.assertIn("Success", lines[0])
            self.assertIn("Failed", lines[1])

            code, out = self.sim("uninstall", "--cli")
            self.assertEqual(code, 0, out)
            self.assertFalse(os.path.exists(os.path.join(self.sandbox, "install")), out)


if __name__ == "__main__":
    unittest.main()

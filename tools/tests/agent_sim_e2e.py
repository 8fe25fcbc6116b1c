"""The agent simulator driving the built plugin through the bot author's path: install from
the served stand-in archive, run the sample bot with its inputs, save and check the decoded
result files, then remove micromamba in the command-line mode.

Needs the plugin binary in $QRP_PLUGIN (CTest sets it). Run with /usr/bin/python3.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT_SIM = os.path.join(REPO, "tools", "agent-sim")
BOT = os.path.join(REPO, "examples", "hello_bot")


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

            code, out = self.sim("execute", "--script", os.path.join(BOT, "app.py"),
                                 "--conda-file", os.path.join(BOT, "conda.yaml"),
                                 "--inputs", "@" + os.path.join(BOT, "inputs.json"),
                                 "--task-in", "body", "--save", saved)
            self.assertEqual(code, 0, out)
            self.assertIn("status:         Success", out)
            self.assertIn("hello_bot: greeting Ada, 3 numbers", out)  # captured output
            with open(os.path.join(saved, "Result.txt"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "Hello, Ada! The sum is 6.5.\n")
            with open(os.path.join(saved, "result.json"), encoding="utf-8") as f:
                record = json.load(f)
            self.assertEqual((record["sum"], record["count"], record["environment"]),
                             (6.5, 3, "base-rpa-env"))
            with open(os.path.join(saved, "Error.txt"), encoding="utf-8") as f:
                self.assertIn("'four'", f.read())

            code, out = self.sim("uninstall", "--cli")
            self.assertEqual(code, 0, out)
            self.assertFalse(os.path.exists(os.path.join(self.sandbox, "install")), out)


if __name__ == "__main__":
    unittest.main()

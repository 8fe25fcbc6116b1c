#!/usr/bin/env python3
"""Writes the offline conda channel of the Wine tables: OUT/win-64 and OUT/noarch.

    make_win_channel.py --python-exe PYTHON_EXE OUT

It uses the Package writer of tests/fixtures/channel/make_channel.py (the same .tar.bz2 layout
and repodata), with Windows packages:
  python 3.11.9 (win-64)   python.exe (PYTHON_EXE: the Windows stand-in of tests/fixtures/win,
                           which answers what micromamba asks of an environment's python and
                           carries out the table's bots), Lib/site-packages/ and Scripts/
  pip 24.0 (noarch: python) with the entry point pip; micromamba makes every python depend on
                           pip, and 2.x runs `python -m pip inspect` when it exports an
                           environment that holds pip
  rpa-core 1.0.0 and 1.1.0, rpa-helpers 0.3.0 (noarch: python; module VERSION texts), as in the
                           Linux channel: rpa-helpers needs rpa-core >=1.1
  rpa-data 1.0.0 (noarch: generic, one data file): an environment without python, whose creation
                           compiles no .pyc (2.x then leaves the cmd.exe hook alone)
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                "channel"))
import make_channel as mc  # noqa: E402

SUBDIR = "win-64"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="channel folder to write")
    parser.add_argument("--python-exe", required=True, help="the python.exe to package")
    args = parser.parse_args()

    python = mc.Package("python", "3.11.9", SUBDIR)
    with open(args.python_exe, "rb") as f:
        python.files["python.exe"] = f.read()
    python.files["Lib/site-packages/README.txt"] = b"Packages of this environment.\n"
    # 1.5.12 writes noarch entry points (Scripts\pip-script.py, pip.exe) without creating
    # Scripts\ first: a python that brings no file there makes every environment fail.
    python.files["Scripts/README.txt"] = b"Entry points of this environment.\n"

    pip = mc.Package("pip", "24.0", "noarch", depends=["python"], noarch="python")
    pip.entry_points = ["pip = pip._internal.cli.main:main"]
    pip.files["site-packages/pip/__init__.py"] = b'__version__ = "24.0"\n'

    core = 'VERSION = "{}"\n\n\ndef greet(name):\n    return f"hello {{name}}"\n'
    packages = [
        python, pip,
        mc.module_package("rpa-core", "1.0.0", [], core.format("1.0.0")),
        mc.module_package("rpa-core", "1.1.0", [], core.format("1.1.0")),
        mc.module_package("rpa-helpers", "0.3.0", ["rpa-core >=1.1"],
                          'from rpa_core import greet\n\nVERSION = "0.3.0"\n'),
    ]
    data = mc.Package("rpa-data", "1.0.0", "noarch", noarch="generic")
    data.files["share/rpa-data/README.txt"] = b"data only\n"
    packages.append(data)
    mc.write_channel(args.out, packages, SUBDIR)
    print(args.out)


if __name__ == "__main__":
    main()

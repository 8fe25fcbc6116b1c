#!/usr/bin/env python3
"""clang-tidy over the given sources, skipping those already found clean.

A test source takes about half a minute of clang-tidy (the GoogleTest headers are matched again
for every file), so the lint step remembers clean results: the key is the clang-tidy version,
.clang-tidy and the preprocessed source with its comments (NOLINT markers) and line markers,
with the checkout's own path taken out so that another clone of the same commit hits the same
entries. Only clean files are remembered; a file with findings is checked again every time. A key
found in the read-only seed (QRP_SEED_DIR/qrp-tidy, or ../shared/ci-seed/qrp-tidy beside the
clone) counts as clean too and is copied into the cache.

usage: tidy.py BUILD_DIR JOBS FILE...   (prints the findings, exits 1 when there are any)
"""
import concurrent.futures
import hashlib
import json
import os
import pathlib
import shlex
import subprocess
import sys

TIDY = "clang-tidy-19"
EXTRA = ["-extra-arg=-Wno-unknown-warning-option"]


def preprocess_args(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = ["clang++-19"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = a == "-o"
        elif not a.startswith("-W"):
            out.append(a)
    return out + ["-E", "-C", "-w"]


def main():
    build, jobs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    root = os.getcwd()
    db = {os.path.realpath(e["file"]): e for e in json.load(open(f"{build}/compile_commands.json"))}
    cache = pathlib.Path(os.environ.get("QRP_TIDY_CACHE") or
                         pathlib.Path(os.environ.get("XDG_CACHE_HOME") or
                                      pathlib.Path.home() / ".cache") / "qrp-tidy")
    cache.mkdir(parents=True, exist_ok=True)
    # A read-only seed of clean keys made on another machine (the keys hold no path of it).
    seed = pathlib.Path(os.environ.get("QRP_SEED_DIR") or
                        pathlib.Path(__file__).resolve().parent.parent.parent / "shared" /
                        "ci-seed") / "qrp-tidy"
    seed = seed if seed.is_dir() else None
    salt = subprocess.run([TIDY, "--version"], capture_output=True, check=True).stdout
    salt += pathlib.Path(".clang-tidy").read_bytes()

    def key(path):
        entry = db.get(os.path.realpath(path))
        if entry is None:
            return None
        pre = subprocess.run(preprocess_args(entry), cwd=entry["directory"], capture_output=True)
        if pre.returncode != 0:
            return None
        return hashlib.sha256(salt + pre.stdout.replace(root.encode(), b".")).hexdigest()

    def check(path):
        k = key(path)
        if k and (cache / k).exists():
            return path, "cached", ""
        if k and seed and (seed / k).exists():
            (cache / k).touch()
            return path, "cached", ""
        run = subprocess.run([TIDY, "-p", build, "--quiet", *EXTRA, os.path.join(root, path)],
                             capture_output=True, text=True)
        text = run.stdout + run.stderr
        clean = run.returncode == 0 and "warning: " not in text and "error: " not in text
        if clean and k:
            (cache / k).touch()
        return path, "clean" if clean else "findings", text

    dirty, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, status, text in pool.map(check, files):
            cached += status == "cached"
            if status == "findings":
                dirty.append(path)
                print(text, end="", flush=True)
    print(f"tidy: {len(files)} files, {cached} known clean, {len(dirty)} with findings",
          file=sys.stderr)
    return 1 if dirty else 0


if __name__ == "__main__":
    sys.exit(main())

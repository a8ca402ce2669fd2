#!/usr/bin/env python3
"""Runs a README's worked example and holds the README to it.

usage: run_example.py --trelctl T --readme README.md --section TITLE --script PATH

In the README's section TITLE: the indented code block after a line ending in "`PATH`:" (PATH
from the tree's top) is an excerpt of the script, each of its lines a line of the script, in the
script's order ("..." leaves lines out); the block after the line that ends in "Its output:" is
what the script prints. The script runs with trelctl's folder first on the PATH, in a temporary
folder of its own (TMPDIR), and must exit 0 and print exactly that.
"""
import argparse
import os
import subprocess
import sys
import tempfile

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def blocks_after(lines, start):
    """The indented block that follows lines[start] (after blank lines), unindented."""
    out, i = [], start + 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
        out.append(lines[i][4:])
        i += 1
    while out and not out[-1].strip():
        out.pop()
    return out


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--trelctl", "--readme", "--section", "--script"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    problems = []
    text = open(args.readme).read()
    sections = text.split("\n## ")
    section = next((s for s in sections if s.startswith(args.section + "\n")), None)
    if section is None:
        sys.exit("FAIL: the README has no section %r" % args.section)
    lines = section.splitlines()
    name = os.path.relpath(os.path.realpath(args.script), TOP)
    excerpts = [blocks_after(lines, i) for i, l in enumerate(lines) if l.endswith("`%s`:" % name)]
    outputs = [blocks_after(lines, i) for i, l in enumerate(lines)
               if l.rstrip().endswith("Its output:")]
    if not excerpts or not outputs:
        sys.exit("FAIL: the section shows no excerpt of %s or no output" % name)

    script = open(args.script).read().splitlines()
    for excerpt in excerpts:
        at = 0
        for line in excerpt:
            if not line.strip() or line.strip() == "...":
                continue
            while at < len(script) and script[at] != line:
                at += 1
            if at == len(script):
                problems.append("the README shows a line %s does not have (in its order): %r"
                                % (name, line))
                break
            at += 1

    with tempfile.TemporaryDirectory(prefix="trel-example-") as tmp:
        env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, "xdg"),
                   PATH=os.path.dirname(os.path.realpath(args.trelctl)) + ":" +
                   os.environ.get("PATH", ""),
                   CI_GAME_LOGS=os.path.join(tmp, "logs"))
        for name_ in ("TREL_DEVICE", "TREL_BUNDLE", "TREL_FRAMEWORK"):
            env.pop(name_, None)
        done = subprocess.run([args.script], cwd=TOP, env=env, capture_output=True, text=True,
                              timeout=170)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        if done.returncode != 0:
            problems.append("%s exited %d" % (name, done.returncode))
            logs = os.path.join(tmp, "logs")
            for log in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                sys.stderr.write("---- %s\n%s" % (log, open(os.path.join(logs, log)).read()[-3000:]))
        if done.stdout.splitlines() != outputs[0]:
            problems.append("its output is not the README's:\n%s\nthe README's:\n%s"
                            % (done.stdout, "\n".join(outputs[0])))
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

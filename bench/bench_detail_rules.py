"""Detail rules, text-keyed counts and filter results as arrays, against the
raw loop and against another build of the package, in one run:

    python bench/bench_detail_rules.py [--events N] [--rounds R] [--before SRC]

On the cached mixed log of N events (bench/common.py; 1,000,000 by default)
each round times, in a child process per build (this tree's src/ first on
the path, and with --before the sources of another build, "installed" for
the package the interpreter has), on one thread:

  * detail rules: the JSON leaf '"Offset": "0"', the shown text's
    "Offset: 0" and "Offset: 0,", a ReadFile length regex, a detail rule
    that only free texts of the log could hold;
  * a header and a path rule (unchanged by the detail work, watched);
  * Log.count by path and by detail_text, the file and registry summaries;
  * Log.filter of every event as a list and as an array;

and the raw loop (bench/raw_loop.cpp) for the queries it answers. Builds
and the raw loop alternate round by round; each figure is the best of R,
in wall time, and for the two builds also in CPU time of the process (on a
machine shared with other work, the steadier of the two). Match counts of
the builds and the raw loop must agree.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
NAME_NOT_FOUND = 0xC0000034

QUERIES = {
    "detail json \"Offset\": \"0\"": (["detail", "regex", '"Offset": "0"'], ("offset0", "")),
    "detail_text Offset: 0": (["detail_text", "regex", "Offset: 0"], ("offset0", "")),
    # Across a separator: no one member holds it.
    "detail_text Offset: 0,": (["detail_text", "regex", "Offset: 0,"], ("offset0", "")),
    "ReadFile and Length regex": ({"AND": [["operation", "regex", "^ReadFile$"],
                                           ["detail", "regex", r'"Length": "\d{6,}"']]}, ("readlen", "100000")),
    "detail_text Exit Status (free texts only)": (["detail_text", "regex", "Exit Status: "], None),
    "result is NAME NOT FOUND": (["result", "regex", "^NAME NOT FOUND$"], ("result", hex(NAME_NOT_FOUND))),
    'path contains "chrome"': (["path", "regex", "chrome"], ("path", "chrome")),
}


def child(log_path: str) -> None:
    """One round of this build's figures, as JSON on stdout."""
    from quarvex_reader import open_log

    out = {}

    def timed(name, fn, size=len):
        start, cpu = time.perf_counter(), time.process_time()
        value = fn()
        out[name] = [time.perf_counter() - start, size(value), time.process_time() - cpu]

    with open_log(log_path) as log:
        for name, (tree, _) in QUERIES.items():
            timed(name, lambda: log.filter(tree, 1))
        timed("count by path", lambda: log.count(["path"]))
        timed("count by detail_text", lambda: log.count(["detail_text"]))
        timed("file summary", lambda: log.summary("file"))
        timed("registry summary", lambda: log.summary("registry"))
        timed("filter all, list", lambda: log.filter(None, 1))
        try:
            timed("filter all, array", lambda: log.filter(None, 1, as_array=True))
        except TypeError:
            pass  # a build without arrays
    print(json.dumps(out))


def raw_loop() -> Path:
    out = Path("/tmp/quarvex_raw_loop")
    source = HERE / "raw_loop.cpp"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-pthread", "-o", str(out), str(source)], check=True)
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", default=None, help='sources of the build to compare with, or "installed"')
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return 0

    sys.path.insert(0, str(HERE))
    from common import mixed_log

    log_path = mixed_log(args.events)
    builds = {"after": str(HERE.parent / "src")}
    if args.before:
        builds["before"] = args.before
    exe = raw_loop()
    best: dict[str, dict[str, list[float]]] = {b: {} for b in builds}
    raw: dict[str, list[float]] = {}
    for _ in range(args.rounds):
        for build, src in builds.items():
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            if src != "installed":
                env["PYTHONPATH"] = src
            res = json.loads(subprocess.run([sys.executable, __file__, "--child", log_path], env=env, check=True,
                                            capture_output=True, text=True).stdout)
            for name, (seconds, count, cpu) in res.items():
                prev = best[build].get(name)
                if prev and prev[1] != count:
                    raise SystemExit(f"{build} {name}: counts differ between rounds")
                best[build][name] = [min(seconds, prev[0]) if prev else seconds, count,
                                     min(cpu, prev[2]) if prev else cpu]
        for name, (_, q) in QUERIES.items():
            if q is None:
                continue
            run = subprocess.run([str(exe), log_path, q[0], "1", "2", q[1]], check=True, capture_output=True,
                                 text=True).stdout.split()
            prev = raw.get(name)
            raw[name] = [min(float(run[1]), prev[0]) if prev else float(run[1]), int(run[0])]

    load = os.getloadavg()
    print(f"{args.events:,} events, best of {args.rounds}, one thread, load average {load[0]:.1f} {load[1]:.1f}")
    names = list(best["after"])
    header = f"{'':46} {'raw loop':>10}" + "".join(f" {b:>10} {'x raw':>7}" for b in builds)
    if "before" in builds:
        header += f" {'cpu after':>10} {'cpu before':>10} {'ratio':>6}"
    print(header)
    for name in names:
        line = f"{name:46}"
        r = raw.get(name)
        line += f" {r[0] * 1e3:8.1f}ms" if r else f" {'':>10}"
        counts = {}
        for b in builds:
            v = best[b].get(name)
            if v is None:
                line += f" {'-':>10} {'':>7}"
                continue
            counts[b] = v[1]
            line += f" {v[0] * 1e3:8.1f}ms" + (f" {v[0] / r[0]:6.2f}x" if r else f" {'':>7}")
        if "before" in builds and name in best["before"]:
            a, b = best["after"][name][2], best["before"][name][2]
            line += f" {a * 1e3:8.1f}ms {b * 1e3:8.1f}ms {a / b:6.2f}"
        if r:
            counts["raw"] = r[1]
        if len(set(counts.values())) > 1:
            raise SystemExit(f"{name}: match counts differ: {counts}")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

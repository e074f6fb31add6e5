"""The timeline-jsonl export against the jsonl export of the same events
and fields, and the Sysmon-style view against one columnar read of the
default fields, timed in the same run (interleaved, best of `repeat`); and
`hunt` (Sigma rules over a capture) against DuckDB running the same rules as
SQL over a Parquet file of the Sysmon-style view.

    python bench/bench_hunting.py [exports|hunt|all] [n_events] [repeat] [n_rules]

n_events defaults to 1,000,000 (the logs are built once and cached, see
common.py); the hunt runs over the mixed log of bench_queries.py. Exports go
to /dev/shm when it exists (the program's own speed, not the disk's).

The hunt's rules are generated in the shapes of common Sigma rules
(contains/startswith/endswith lists, `|all`, `|re`, `|cidr`, `|windash`,
`|base64offset`, inner wildcards, `1 of`, `sel and not filter`) over the
view's fields, some with values the capture holds and most without, spread
over the categories as a rule set is (many process_creation rules, which
this capture has no rows for). The baseline's SQL is generated from the same
converted rules (case-insensitive matches as lower() comparisons, `|re` as
regexp_matches, each test false on null as Sigma has it) and DuckDB runs it
over the Parquet file, one query per rule and once as one UNION ALL query;
writing that file is not timed. Ours is the whole of `quarvex hunt` but the
printing: open the capture, build its view, read the (cached) rules, run
them. The two answers are compared before anything is timed.
"""

from __future__ import annotations

import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

from common import big_log, mixed_log

from quarvex_reader import export, open_log

OUT = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def exports(n_events: int, repeat: int) -> None:
    path = big_log(n_events)
    out = os.path.join(OUT, "bench_hunting.jsonl")
    with open_log(path) as log:
        runs = {
            "jsonl export": lambda: export.write_export(log, out, "jsonl"),
            "timeline-jsonl export": lambda: export.write_export(log, out, "timeline-jsonl"),
            "to_arrow (default fields)": lambda: log.to_arrow(),
            "sysmon()": lambda: log.sysmon(),
        }
        best = {name: float("inf") for name in runs}
        for _ in range(repeat):
            for name, fn in runs.items():
                best[name] = min(best[name], timed(fn))
        rows = log.sysmon().num_rows
    os.unlink(out)
    print(f"{n_events:,} events, {rows:,} Sysmon-style rows; best of {repeat}, interleaved")
    for name, seconds in best.items():
        print(f"{name:<28} {seconds:8.2f} s")
    print(f"timeline-jsonl / jsonl      x{best['timeline-jsonl export'] / best['jsonl export']:.2f}")
    print(f"sysmon() / to_arrow()       x{best['sysmon()'] / best['to_arrow (default fields)']:.2f}")


# -- hunt against DuckDB -------------------------------------------------------------------------

PROCS = ["chrome.exe", "msedge.exe", "svchost.exe", "explorer.exe", "WINWORD.EXE", "powershell.exe", "python.exe",
         "Teams.exe", "OneDrive.exe", "rundll32.exe", "mshta.exe", "certutil.exe"]
DLLS = ["ntdll", "kernel32", "user32", "crypt32", "bcrypt", "ws2_32", "dbghelp", "vaultcli", "samlib", "wldp"]
FOLDERS = ["Documents", "Downloads", "Desktop", "AppData\\Local\\Temp", "AppData\\Roaming\\Microsoft\\Word",
           "OneDrive\\Projects", "Public", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"]
EXTS = ["docx", "xlsx", "pdf", "tmp", "txt", "json", "log", "ps1", "vbs", "hta", "lnk", "dll", "exe"]


def _q(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def generate_rules(n_rules: int, seed: int = 3) -> list[str]:
    """Sigma rule texts in the shapes of common rules (see the module text)."""
    rng = random.Random(seed)
    rules = []
    for i in range(n_rules):
        shape = i % 12
        proc, dll, folder, ext = rng.choice(PROCS), rng.choice(DLLS), rng.choice(FOLDERS), rng.choice(EXTS)
        k = rng.randrange(2600)
        if shape in (0, 1, 2):  # process creation: mostly no rows in this capture
            category = "process_creation"
            detection = [
                f"sel_img:\n  Image|endswith:\n    - '\\{proc}'\n    - '\\tool{i}.exe'",
                f"sel_cli:\n  CommandLine|contains|all:\n    - ' -w hidden '\n    - 'payload{i}'",
                f"filter:\n  ParentImage|startswith: 'C:\\Program Files\\'",
                "condition: all of sel_* and not filter" if shape == 0 else
                f"sel_enc:\n  CommandLine|windash|contains: ' -enc{i} '\ncondition: 1 of sel_*" if shape == 1 else
                f"sel_b64:\n  CommandLine|base64offset|contains: 'http://evil{i}/'\ncondition: 1 of sel_*"]
        elif shape in (3, 4, 5, 6):
            category = "file_access"
            if shape == 3:
                detection = [f"sel:\n  TargetFilename|contains: '\\{folder}\\item_{k}.'\n"
                             f"  TargetFilename|endswith:\n    - '.{ext}'\n    - '.{rng.choice(EXTS)}'",
                             "condition: sel"]
            elif shape == 4:
                detection = [f"sel:\n  Image|endswith: '\\{proc}'\n  TargetFilename|startswith: "
                             f"'C:\\Users\\analyst\\{folder}\\'",
                             f"filter:\n  TargetFilename|endswith: '.{ext}'", "condition: sel and not filter"]
            elif shape == 5:
                detection = [f"sel:\n  TargetFilename|re: '\\\\f_0{k % 4096:03x}[0-9a-f]{{2}}$'", "condition: sel"]
            else:
                detection = [f"sel:\n  TargetFilename: 'C:\\Users\\\\*\\{folder}\\item_{k}?.{ext}'", "condition: sel"]
        elif shape in (7, 8):
            category = "image_load"
            detection = [f"sel:\n  ImageLoaded|endswith: '\\{dll}.dll'\n  Image|endswith:\n    - '\\{proc}'\n"
                         f"    - '\\{rng.choice(PROCS)}'", "filter:\n  ImageLoaded|startswith: 'C:\\Windows\\System32\\'",
                         "condition: sel and not filter" if shape == 7 else "condition: sel"]
        elif shape in (9, 10):
            category = "network_connection"
            detection = [f"sel:\n  DestinationIp|cidr: '142.250.{k % 256}.0/24'\n  DestinationPort:\n    - 443\n"
                         f"    - {rng.choice([80, 8080, 4444])}",
                         f"filter:\n  Image|endswith: '\\{proc}'",
                         "condition: sel and not filter" if shape == 9 else "condition: sel"]
        else:
            category = "registry_set"
            detection = [f"sel:\n  TargetObject|contains: '\\CurrentVersion\\Run\\item{i}'\n"
                         f"  Details|contains: '\\AppData\\'", "condition: sel"]
        body = "\n".join(detection)
        rules.append(f"title: Generated rule {i}\nid: 00000000-0000-4000-8000-{i:012d}\nstatus: test\n"
                     f"level: {rng.choice(['low', 'medium', 'high', 'critical'])}\n"
                     f"logsource:\n  category: {category}\n  product: windows\ndetection:\n"
                     + "\n".join("  " + line for line in body.splitlines()) + "\n")
    return rules


def _sql_leaf(leaf: list, types: dict) -> str:
    _, field, op, arg = leaf
    if field not in types:
        return "TRUE" if op == "null" or (op == "exists" and not arg) else "FALSE"
    col = f'"{field}"'
    if op == "null":
        return f"{col} IS NULL"
    if op == "exists":
        return f"{col} IS {'NOT ' if arg else ''}NULL"
    text = col if types[field] == "string" else f"CAST({col} AS VARCHAR)"
    cased = op.endswith("_cased")
    base = op[:-len("_cased")] if cased else op
    value = text if cased else f"lower({text})"
    if base == "eq":
        sql = f"{value} = {_q(arg)}"
    elif base == "sw":
        sql = f"starts_with({value}, {_q(arg)})"
    elif base == "ew":
        sql = f"suffix({value}, {_q(arg)})"
    elif base == "ct":
        sql = f"contains({value}, {_q(arg)})"
    elif base == "re":
        pattern, flags = arg
        sql = f"regexp_matches({text}, {_q((f'(?{flags})' if flags else '') + pattern)})"
    elif base == "cidr":
        import ipaddress
        net = ipaddress.ip_network(arg)
        if net.version != 4 or net.prefixlen % 8:
            raise ValueError(f"the baseline's SQL has no form for {arg}")
        prefix = ".".join(str(net.network_address).split(".")[:net.prefixlen // 8]) + "."
        sql = f"starts_with({text}, {_q(prefix)})"
    else:
        raise ValueError(f"the baseline's SQL has no form for {op}")
    return f"coalesce({sql}, FALSE)"


def rule_sql(expr: list, types: dict) -> str:
    kind = expr[0]
    if kind == "f":
        return _sql_leaf(expr, types)
    if kind == "not":
        return f"(NOT {rule_sql(expr[1], types)})"
    return "(" + f" {kind.upper()} ".join(rule_sql(x, types) for x in expr[1:]) + ")"


def hunt_bench(n_events: int, repeat: int, n_rules: int) -> None:
    import duckdb
    import pyarrow.parquet as pq

    from quarvex_reader import hunt
    from quarvex_reader.sysmon import to_arrow

    path = mixed_log(n_events)
    work = Path(tempfile.mkdtemp(prefix="bench_hunt_", dir=OUT))
    os.environ[hunt.CACHE_ENV] = str(work / "cache")
    folder = work / "rules"
    folder.mkdir()
    for i, text in enumerate(generate_rules(n_rules)):
        (folder / f"rule_{i:05d}.yml").write_text(text, encoding="utf-8")
    start = time.perf_counter()
    rules = hunt.load_rules(folder)
    convert = time.perf_counter() - start
    start = time.perf_counter()
    cached = hunt.load_rules(folder)
    reload = time.perf_counter() - start
    assert cached.parsed_files == 0 and not rules.unreadable, rules.unreadable

    def ours() -> list:
        ruleset = hunt.load_rules(folder)
        with open_log(path) as log:
            view = to_arrow(log, categories=hunt.needed_categories(ruleset.rules))
        return hunt.hunt_view(view, ruleset.rules)

    with open_log(path) as log:
        view = log.sysmon()
    parquet = work / "sysmon.parquet"
    pq.write_table(view, parquet)
    types = {f.name: ("string" if str(f.type) == "string" else str(f.type)) for f in view.schema}
    queries = []
    for rule in rules.rules:
        cats = ", ".join(_q(c) for c in rule.categories)
        queries.append((rule.rule_id, f"SELECT event_index FROM read_parquet({_q(str(parquet))}) "
                                      f"WHERE category IN ({cats}) AND {rule_sql(rule.expr, types)}"))
    union = " UNION ALL ".join(f"SELECT {i} AS rule, event_index FROM ({q})" for i, (_, q) in enumerate(queries))
    con = duckdb.connect()

    def duck_each() -> set:
        return {(rule_id, row[0]) for rule_id, q in queries for row in con.execute(q).fetchall()}

    def duck_union() -> set:
        return {(queries[r][0], e) for r, e in con.execute(union).fetchall()}

    expected = {(m["rule_id"], m["event_index"]) for m in ours()}
    assert duck_each() == expected == duck_union(), "DuckDB and hunt disagree"
    runs = {"quarvex hunt (view + rules)": ours, "DuckDB, one query per rule": duck_each,
            "DuckDB, one UNION ALL query": duck_union}
    best = {name: float("inf") for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            best[name] = min(best[name], timed(fn))
    rows = pq.read_metadata(parquet).num_rows
    shutil.rmtree(work)
    print(f"hunt: {n_events:,} events, {rows:,} Sysmon-style rows, {len(rules.rules):,} rules "
          f"({len(expected):,} matches); best of {repeat}, interleaved")
    print(f"rule conversion (pySigma)    {convert:8.2f} s   from the cache {reload:8.2f} s")
    for name, seconds in best.items():
        print(f"{name:<28} {seconds:8.2f} s")
    duck = min(best["DuckDB, one query per rule"], best["DuckDB, one UNION ALL query"])
    print(f"hunt / best DuckDB          x{best['quarvex hunt (view + rules)'] / duck:.2f}")


def main() -> None:
    args = sys.argv[1:]
    what = args.pop(0) if args and not args[0].isdigit() else "all"
    n_events = int(args[0]) if len(args) > 0 else 1_000_000
    repeat = int(args[1]) if len(args) > 1 else 3
    n_rules = int(args[2]) if len(args) > 2 else 1_200
    if what in ("exports", "all"):
        exports(n_events, repeat)
    if what in ("hunt", "all"):
        hunt_bench(n_events, repeat, n_rules)


if __name__ == "__main__":
    main()

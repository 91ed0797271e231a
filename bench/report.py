#!/usr/bin/env python3
"""Runs every benchmark under bench/ and writes bench/README.md: each figure
beside its goal, and the machine the run was on.

    python3 bench/report.py [BUILD_DIR] [--only NAME[,NAME...]] [--output FILE]

BUILD_DIR defaults to ./build (a RelWithDebInfo build with benchmarks, as
scripts/build.sh makes it). A benchmark that fails is reported as failed with
the end of its output; the others still run.
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Figure:
    label: str
    value: Optional[float]
    unit: str
    goal: str = ""
    met: Optional[bool] = None  # None: no goal, only context


@dataclass
class Bench:
    name: str
    binary: str
    args: list
    what: str
    parse: Callable  # output text (Google Benchmark: its JSON report) -> [Figure]
    gbench: bool = True
    figures: list = field(default_factory=list)
    error: str = ""
    seconds: float = 0.0


def gbench_runs(text):
    """The benchmarks of a --benchmark_format=json run, by name."""
    data = json.loads(text)
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f'{b["name"]}: {b.get("error_message", "skipped")}')
    return {b["name"]: b for b in data["benchmarks"]}


def to_ms(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale


def at_most(label, value, unit, limit):
    return Figure(label, value, unit, f"≤ {limit:g} {unit}", value is not None and value <= limit)


def at_least(label, value, unit, limit):
    return Figure(label, value, unit, f"≥ {limit:g} {unit}".rstrip(), value is not None and value >= limit)


def context(label, value, unit):
    return Figure(label, value, unit)


def parse_serve(text):
    runs = gbench_runs(text)
    median = runs["BM_ServeColdStart/iterations:1/repeats:10/manual_time_median"]
    return [at_most("exec → first /healthz 200, median of 10", to_ms(median), "ms", 30),
            at_most("resident memory after 1 s idle", median["rss_mb"], "MB", 20)]


def parse_signin(text):
    runs = gbench_runs(text)
    refusals = {name.split("/")[1]: to_ms(r) for name, r in runs.items()
                if "correct" not in name and r.get("run_type") != "aggregate"}
    figures = [context(f"refusal: {name}", ms, "ms") for name, ms in sorted(refusals.items())]
    spread = (max(refusals.values()) / min(refusals.values()) - 1) * 100
    figures.append(at_most("slowest refusal over the fastest", spread, "%", 10))
    for name, r in runs.items():
        if "correct" in name:
            figures.append(context("correct sign-in", to_ms(r), "ms"))
    return figures


def parse_repository(text):
    runs = gbench_runs(text)
    return [context(name.replace("BM_", ""), to_ms(r), "ms") for name, r in runs.items()]


def parse_renewal(text):
    runs = gbench_runs(text)
    figures = []
    for name, r in runs.items():
        dialect = name.split("/")[1]
        figures.append(at_most(f"RunOnce, 10,000 domains, 10 due, {dialect}", to_ms(r), "ms", 5))
        figures.append(context(f"SQL statements per run, {dialect}", r.get("queries_per_run"), ""))
    return figures


def parse_renewal_plan(text):
    runs = gbench_runs(text)
    return [at_most("planning 10,000 domains with renewal windows", to_ms(runs["BM_PlanRenewals"]), "ms", 10),
            at_most("the same from the stored rows", to_ms(runs["BM_PlanFromStoredRows"]), "ms", 10)]


def parse_renewal_parallel(text):
    serial = re.search(r"serial\s.*?:\s+([\d.]+) s", text)
    wide = re.search(r"parallel\s.*?:\s+([\d.]+) s", text)
    ratio = re.search(r"ratio ([\d.]+)", text)
    value = lambda m: float(m.group(1)) if m else None
    return [context("40 renewals, 1 at once", value(serial), "s"),
            context("40 renewals, 4 at once", value(wide), "s"),
            at_most("4 at once over 1 at once", value(ratio), "×", 0.4)]


def parse_deploy(text):
    runs = gbench_runs(text)
    ours = runs["BM_KelpoDeploy/iterations:3"]["per_server_ms"]
    tools = runs["BM_OpenSSHTools/iterations:3"]["per_server_ms"]
    return [context("ours, per server", ours, "ms"), context("scp + ssh, per server", tools, "ms"),
            at_most("ours over scp + ssh", ours / tools, "×", 1.5)]


def parse_api(text):
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^(\S.*?)\s{2,}([-\d.]+)(?:\s{2,}(\S.*?))?\s*$", line)
        if m:
            rows[m.group(1).strip()] = float(m.group(2))
    get = rows.get
    figures = [
        context("GET /api/v1/domains requests/s (10,000 domains)", get("GET /api/v1/domains requests/s"), "/s"),
        context("GET /api/v1/domains p99 latency", get("GET /api/v1/domains p99 latency ms"), "ms"),
        context("one whole list, median", get("one list, sequential median ms"), "ms"),
        context("the repository's own read of the rows, median", get("repository List, in-process median ms"), "ms"),
        at_most("whole list over the repository's read", get("list median / repository median"), "×", 2),
    ]
    for name, value in rows.items():
        if name.startswith("50-row page ms: "):
            figures.append(at_most("50-row page: " + name[len("50-row page ms: "):], value, "ms", 5))
    figures += [
        at_most("resident memory during 16 concurrent lists", get("resident MB during 16 lists"), "MB", 40),
        at_least("list requests/s over the bare query's", get("list req/s / bare queries/s"), "", 0.5),
        at_least("/healthz requests/s", get("/healthz requests/s"), "/s", 30000),
        at_least("/healthz over nginx's rate", get("/healthz req/s / nginx req/s"), "", 0.5),
        at_most("resident memory after the runs", get("resident memory after the runs MB"), "MB", 40),
    ]
    return figures


def parse_acme(text):
    ours = re.search(r"ours\s+median ([\d.]+) s", text)
    lego = re.search(r"lego\s+median ([\d.]+) s", text)
    ratio = re.search(r"ratio ours/lego: ([\d.]+)", text)
    value = lambda m: float(m.group(1)) if m else None
    return [context("ours, seconds per certificate (median)", value(ours), "s"),
            context("lego, seconds per certificate (median)", value(lego), "s"),
            at_most("ours over lego", value(ratio), "×", 1.0)]


def benches():
    gb = []
    return [
        Bench("serve", "bench/serve/serve_bench", gb, "`kelpo serve` cold start and idle memory", parse_serve),
        Bench("api", "bench/api/api_bench", ["--duration", "5", "--repetitions", "5"],
              "`kelpo serve` under wrk with 10,000 domains, beside the bare query and nginx", parse_api, False),
        Bench("signin", "bench/auth/signin_bench", gb + ["--benchmark_min_time=0.5"],
              "sign-in answer time by outcome (no account enumeration by timing)", parse_signin),
        Bench("repository", "bench/repository/repository_bench", gb,
              "listing 10,000 domains and tasks, SQLite and MariaDB", parse_repository),
        Bench("renewal", "bench/renewal/renewal_bench", gb, "one renewal run over 10,000 domains", parse_renewal),
        Bench("renewal_plan", "bench/renewal/renewal_plan_bench", gb,
              "planning one renewal run over 10,000 domains with renewal windows", parse_renewal_plan),
        Bench("renewal_parallel", "bench/renewal/renewal_parallel_pebble_bench", [],
              "40 real renewals against Pebble, 4 at once beside 1", parse_renewal_parallel, False),
        Bench("deploy", "bench/deploy/deploy_bench", gb, "one certificate to 10 OpenSSH servers", parse_deploy),
        Bench("acme", "bench/acme/acme_bench", ["5"], "certificates from Pebble, beside the lego CLI", parse_acme, False),
    ]


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    return {
        "cpu": f"{os.cpu_count()} × {model}" if model else str(os.cpu_count()),
        "usable cores": str(len(os.sched_getaffinity(0))),
        "memory": f"{mem_kb / 1024 / 1024:.1f} GiB",
        "system": f"{platform.system()} {platform.release()}",
        "load average at start": " ".join(f"{x:.2f}" for x in os.getloadavg()),
        "commit": commit,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def run(bench, build):
    path = os.path.join(build, bench.binary)
    start = datetime.datetime.now()
    # Google Benchmark writes its JSON to a file: the peers a benchmark starts share its stdout.
    report = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    report.close()
    args = bench.args + ([f"--benchmark_out={report.name}", "--benchmark_out_format=json"] if bench.gbench else [])
    try:
        done = subprocess.run([path] + args, capture_output=True, text=True, timeout=1800, cwd=ROOT)
        bench.seconds = (datetime.datetime.now() - start).total_seconds()
        if done.returncode != 0:
            bench.error = f"exit {done.returncode}: " + (done.stderr or done.stdout)[-600:]
            return
        with open(report.name) as f:
            bench.figures = bench.parse(f.read() if bench.gbench else done.stdout)
    except (OSError, subprocess.TimeoutExpired, ValueError, KeyError, ZeroDivisionError, RuntimeError) as e:
        bench.error = f"{type(e).__name__}: {e}"
    finally:
        os.unlink(report.name)


def fmt(value):
    if value is None:
        return "—"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}" if abs(value) < 10 else f"{value:.1f}"


def write(path, facts, results):
    out = ["# Benchmarks", "",
           "Generated by `python3 bench/report.py` (all benchmarks; `--only NAME` for some). Each benchmark starts",
           "its own peers on loopback. Figures depend on the machine and its load; the goals are those of a",
           "2-core machine.", "", "## Machine", ""]
    out += [f"- {k}: {v}" for k, v in facts.items()]
    out += ["", "## Figures", "", "| benchmark | measure | value | goal | met |", "|---|---|---:|---|---|"]
    for b in results:
        if b.error:
            out.append(f"| {b.name} | failed: {b.error.splitlines()[0][:120] if b.error else ''} | | | |")
            continue
        for f in b.figures:
            met = "" if f.met is None else ("yes" if f.met else "**no**")
            out.append(f"| {b.name} | {f.label} | {fmt(f.value)} {f.unit} | {f.goal} | {met} |")
    out += ["", "## What each measures", ""]
    out += [f"- `{b.name}` (`{b.binary} {' '.join(b.args)}`, {b.seconds:.0f} s): {b.what}" for b in results]
    failed = [b for b in results if b.error]
    if failed:
        out += ["", "## Failures", ""]
        for b in failed:
            out += [f"### {b.name}", "", "```", b.error.strip(), "```", ""]
    with open(path, "w") as f:
        f.write("\n".join(out).rstrip() + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--only", default="")
    parser.add_argument("--output", default=os.path.join(ROOT, "bench", "README.md"))
    args = parser.parse_args()
    wanted = set(filter(None, args.only.split(",")))
    chosen = [b for b in benches() if not wanted or b.name in wanted]
    facts = machine()
    for b in chosen:
        print(f"running {b.name} ...", flush=True)
        run(b, os.path.abspath(args.build))
        print(f"  {'failed: ' + b.error.splitlines()[0] if b.error else 'done'} ({b.seconds:.0f} s)", flush=True)
    write(args.output, facts, chosen)
    print(f"wrote {args.output}")
    return 1 if any(b.error for b in chosen) else 0


if __name__ == "__main__":
    sys.exit(main())

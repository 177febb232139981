#!/usr/bin/env python3
"""Runs every benchmark figure beside its bare-engine baseline, measured in the
same run, and prints them with their ratios. Needs an X display (scripts/bench
starts a virtual one) and the build in BUILD (default build-bench)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("BENCH_BUILD_DIR", "build-bench")
BIN = BUILD / "bench"
PROGRAM = BUILD / "varnel-desktop"
BARE = BIN / "bench_bare_webkit"
DRIVER = BIN / "bench_app_driver"

STARTUP_RUNS = 10
MEMORY_RUNS = 5
MEMORY_SETTLE_MS = 3000
ROUNDTRIP_CALLS = 10000
ROUNDTRIP_RUNS = 3
PREVIEW_RUNS = 40
SERVERS = 5

rows = []


def log(text):
    print(text, file=sys.stderr, flush=True)


class FreshHome:
    """A new HOME and XDG directories for one run; the caret does not blink."""

    def __enter__(self):
        self.root = Path(tempfile.mkdtemp(prefix="varnel-bench-"))
        settings = self.root / "config" / "gtk-3.0"
        settings.mkdir(parents=True)
        (settings / "settings.ini").write_text("[Settings]\ngtk-cursor-blink=false\n")
        env = dict(os.environ)
        env.update(
            HOME=str(self.root),
            XDG_DATA_HOME=str(self.root / "data"),
            XDG_CONFIG_HOME=str(self.root / "config"),
            XDG_CACHE_HOME=str(self.root / "cache"),
            NO_PROXY="127.0.0.1,localhost",
            no_proxy="127.0.0.1,localhost",
        )
        self.env = env
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)


def run_json(command, timeout=300):
    with FreshHome() as home:
        done = subprocess.run(
            [str(part) for part in command],
            env=home.env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    lines = [line for line in done.stdout.splitlines() if line.startswith("{") or line.startswith("[")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"{command[0]} failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    return json.loads(lines[-1])


def add(figure, ours, baseline, unit, note=""):
    ratio = ours / baseline if baseline else float("nan")
    rows.append({"figure": figure, "ours": ours, "baseline": baseline, "unit": unit,
                 "ratio": ratio, "note": note})
    log(f"  {figure}: ours {ours:.4g} {unit}, baseline {baseline:.4g} {unit}, ratio {ratio:.2f}")


def startup(shots):
    log(f"1. start-up to the settled start page, {STARTUP_RUNS} runs each, alternating")
    times = {"ours": [], "bare": []}
    programs = {"ours": PROGRAM, "bare": BARE}
    for run in range(STARTUP_RUNS):
        order = ["ours", "bare"] if run % 2 == 0 else ["bare", "ours"]
        for name in order:
            command = [BIN / "bench_screen_probe", "--settle-ms", "1500"]
            if run < 2:
                command += ["--save", shots / f"{name}.ppm"]
            result = run_json(command + ["--", programs[name]], timeout=60)
            if "error" in result:
                raise RuntimeError(f"start-up of {name}: {result['error']}")
            times[name].append(result["ms"])
    ours = statistics.median(times["ours"])
    bare = statistics.median(times["bare"])
    # Both programs must end on the same picture (antialiasing aside).
    differing = subprocess.run(
        ["compare", "-metric", "AE", "-fuzz", "20%", shots / "ours.ppm", shots / "bare.ppm", "null:"],
        capture_output=True, text=True).stderr.strip()
    add("start-up: process start to the start page settled on screen (median)", ours, bare, "ms",
        f"runs {STARTUP_RUNS}+{STARTUP_RUNS}; ours {min(times['ours']):.0f}..{max(times['ours']):.0f}, "
        f"bare {min(times['bare']):.0f}..{max(times['bare']):.0f}; final pictures differ in "
        f"{differing} pixels beyond 20% fuzz")


def memory(urls):
    log(f"2. memory of the process tree, {MEMORY_RUNS} runs each, alternating")
    samples = {"ours": [], "bare": []}
    for run in range(MEMORY_RUNS):
        order = ["ours", "bare"] if run % 2 == 0 else ["bare", "ours"]
        for name in order:
            program = DRIVER if name == "ours" else BARE
            result = run_json([program, "memory", MEMORY_SETTLE_MS, *urls])
            views = result["views"]
            loaded = [view for view in views if view["url"].rstrip("/") in urls]
            if len(views) != 1 + len(urls) or len(loaded) != len(urls) or \
                    sum(view["visible"] for view in views) != 1:
                raise RuntimeError(f"memory of {name}: unexpected views {views}")
            samples[name].append(result)

    def pick(name, phase, key):
        return statistics.median(sample[phase][key] for sample in samples[name]) / 1024

    for phase, label in (("start", "start page alone"), ("pages", f"start page + {len(urls)} server pages")):
        count = len(samples["ours"][0][phase]["processes"])
        for key, what in (("rss_kib", "RSS sum"), ("pss_kib", "PSS sum")):
            add(f"memory, {label}: {what} (median)", pick("ours", phase, key),
                pick("bare", phase, key), "MiB", f"{count} processes")
    # Per process of the last run, to tell where a gap lies.
    for name in ("ours", "bare"):
        processes = samples[name][-1]["pages"]["processes"]
        log(f"  {name}, {len(urls)} pages, per process (PSS MiB): " +
            ", ".join(f"{p['name']} {p['pss_kib'] / 1024:.0f}" for p in processes))


def roundtrip():
    log(f"3. command round trip, {ROUNDTRIP_CALLS} sequential calls, {ROUNDTRIP_RUNS} runs each")
    stats = {"ours": [], "bare": []}
    for run in range(ROUNDTRIP_RUNS):
        order = ["ours", "bare"] if run % 2 == 0 else ["bare", "ours"]
        for name in order:
            program = DRIVER if name == "ours" else BARE
            result = run_json([program, "roundtrip", ROUNDTRIP_CALLS])
            if "error" in result:
                raise RuntimeError(f"round trip of {name}: {result['error']}")
            stats[name].append(result)
    for key, label in (("median_us", "median"), ("p99_us", "99th percentile")):
        add(f"round trip: server_count vs bare script message with reply, {label}",
            statistics.median(s[key] for s in stats["ours"]),
            statistics.median(s[key] for s in stats["bare"]), "µs",
            f"median of {ROUNDTRIP_RUNS} runs of {ROUNDTRIP_CALLS} calls")


def preview(origin):
    log(f"4. preview overhead, {PREVIEW_RUNS} previews")
    ours = run_json([DRIVER, "preview", PREVIEW_RUNS, origin])
    bare = run_json([BARE, "preview", PREVIEW_RUNS])
    add("preview: preview_server leaves the page to card shown, vs libcurl GET (median)",
        ours["card_ms"], ours["curl_ms"], "ms",
        f"{PREVIEW_RUNS} runs; the program's own varnel::net GET: {ours['net_get_ms']:.3f} ms")
    add("preview, native part: call arrives to reply leaves, vs libcurl GET (median)",
        ours["native_ms"], ours["curl_ms"], "ms",
        f"of which {ours['to_get_ms']:.3f} ms up to the GET (command task, normalising, request set-up), the GET "
        f"{ours['get_ms']:.3f} ms, {ours['after_get_ms']:.3f} ms after it (reading the answer, the "
        "reply, the hand-off to the GUI thread); stamped by wrappers of curl_easy_perform and of "
        "the engine's reply call")
    add("preview, page part: reply leaves to card shown, vs the bare engine answering the same call at once",
        ours["page_ms"], bare["card_ms"], "ms",
        "bare: the same document, a stand-in answer sent as the call arrives")


def normalize():
    log("5. normalize_address throughput")
    addresses = ROOT / "bench" / "addresses.json"
    ours_results = json.loads(subprocess.run([BIN / "bench_normalize", addresses, "--results"],
                                             capture_output=True, text=True, check=True).stdout)
    node_results = json.loads(subprocess.run(["node", ROOT / "bench" / "normalize_node.mjs", addresses,
                                              "--results"], capture_output=True, text=True,
                                             check=True).stdout)
    agree = sum(1 for a, b in zip(ours_results, node_results) if a == b)
    report = json.loads(subprocess.run(
        [BIN / "bench_normalize", addresses, "--benchmark_format=json", "--benchmark_min_time=0.5",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True).stdout)
    median = next(b for b in report["benchmarks"] if b.get("aggregate_name") == "median")
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[median["time_unit"]]
    ours = median["real_time"] * scale / len(ours_results)
    node = json.loads(subprocess.run(["node", ROOT / "bench" / "normalize_node.mjs", addresses],
                                     capture_output=True, text=True, check=True).stdout)
    add("normalize_address vs Node's URL, per address (median of 5 repetitions)", ours,
        node["ns_per_address"], "ns",
        f"{len(ours_results)} addresses; same result for {agree} of {len(ours_results)}")


def machine():
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), "unknown")
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    return {"nproc": os.cpu_count(), "cpu": model, "webkitgtk": webkit, "node": node,
            "loadavg": Path("/proc/loadavg").read_text().split()[:3]}


def main():
    with tempfile.TemporaryDirectory(prefix="varnel-bench-shots-") as shots:
        servers = subprocess.Popen([BIN / "bench_fake_servers", str(SERVERS)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            urls = [servers.stdout.readline().strip() for _ in range(SERVERS)]
            startup(Path(shots))
            memory(urls)
            roundtrip()
            preview(urls[0])
            normalize()
        finally:
            servers.stdin.close()
            servers.wait(timeout=10)
    info = machine()
    print(f"\nMachine: {info['nproc']} CPUs, {info['cpu']}; WebKitGTK {info['webkitgtk']}; "
          f"Node {info['node']}; load average at the end {' '.join(info['loadavg'])}\n")
    print("| figure | ours | baseline | ratio | notes |")
    print("|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['figure']} | {row['ours']:.4g} {row['unit']} | {row['baseline']:.4g} {row['unit']} "
              f"| {row['ratio']:.2f} | {row['note']} |")
    (BUILD / "bench-results.json").write_text(json.dumps({"machine": info, "figures": rows}, indent=2))


if __name__ == "__main__":
    main()

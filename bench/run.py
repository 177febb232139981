#!/usr/bin/env python3
"""Runs every benchmark figure beside its bare-engine baseline, measured in the
same run, and prints them with their ratios. Needs an X display (scripts/bench
starts a virtual one) and the build in BUILD (default build-bench)."""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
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
START_PAGE_SHOWINGS = 200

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


def session_members(session):
    """Live processes of a session, zombies aside."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The name field may hold blanks and parentheses: state, parent, group and session follow it.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 3 and fields[0] != "Z" and int(fields[3]) == session:
            members.append(int(entry.name))
    return members


def kill_session(session):
    """Kills every process of a session, including those the program put in
    process groups of their own (the screen probe does), so none stays on the
    display, and waits for them to go."""
    try:
        os.killpg(session, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for _ in range(50):
        members = session_members(session)
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    raise RuntimeError(f"processes {session_members(session)} outlived SIGKILL")


def run_json(command, timeout=300):
    with FreshHome() as home:
        child = subprocess.Popen(
            [str(part) for part in command],
            env=home.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_session(child.pid)
            child.communicate()
            raise RuntimeError(f"{command[0]} did not end within {timeout} s")
    lines = [line for line in stdout.splitlines() if line.startswith("{") or line.startswith("[")]
    if child.returncode != 0 or not lines:
        said = lines[-1] if lines else ""
        raise RuntimeError(f"{command[0]} failed ({child.returncode}): {said} {stderr.strip()[-2000:]}")
    return json.loads(lines[-1])


def add(figure, ours, baseline, unit, note=""):
    """A figure beside its baseline; None where the bare engine has no counterpart."""
    ratio = ours / baseline if baseline else float("nan")
    rows.append({"figure": figure, "ours": ours, "baseline": baseline, "unit": unit,
                 "ratio": ratio, "note": note})
    log(f"  {figure}: ours {ours:.4g} {unit}, baseline {show(baseline, unit)}, ratio {ratio:.2f}")


def show(value, unit):
    return "n/a" if value is None else f"{value:.4g} {unit}"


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
    # Both programs must end on the same picture (antialiasing aside). compare
    # exits with 1 when the pictures differ at all, so its count is what tells.
    compared = subprocess.run(
        ["compare", "-metric", "AE", "-fuzz", "20%", shots / "ours.ppm", shots / "bare.ppm", "null:"],
        capture_output=True, text=True)
    differing = compared.stderr.strip()
    if compared.returncode not in (0, 1) or not re.fullmatch(r"\d+", differing):
        raise RuntimeError(f"compare of the final pictures failed ({compared.returncode}): {differing}")
    add("start-up: process start to the start page settled on screen (median)", ours, bare, "ms",
        f"runs {STARTUP_RUNS}+{STARTUP_RUNS}; ours {min(times['ours']):.0f}..{max(times['ours']):.0f}, "
        f"bare {min(times['bare']):.0f}..{max(times['bare']):.0f}; final pictures differ in "
        f"{differing} pixels beyond 20% fuzz")


def server_title(url, urls):
    """The title a fake server's page has once its script ran (bench_fake_servers)."""
    return f"Bench server {urls.index(url) + 1} (20)" if url in urls else None


def memory(urls):
    log(f"2. memory of the process tree, {MEMORY_RUNS} runs each, alternating")
    samples = {"ours": [], "bare": []}
    for run in range(MEMORY_RUNS):
        order = ["ours", "bare"] if run % 2 == 0 else ["bare", "ours"]
        for name in order:
            program = DRIVER if name == "ours" else BARE
            result = run_json([program, "memory", MEMORY_SETTLE_MS, *urls])
            views = result["views"]
            # The title is set by the page's script, so it shows the page ran, not only loaded.
            ran = {view["url"].rstrip("/") for view in views
                   if view["title"] == server_title(view["url"].rstrip("/"), urls)}
            if len(views) != 1 + len(urls) or ran != set(urls) or \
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
    log(f"3. command round trip, {ROUNDTRIP_CALLS} round trips ({ROUNDTRIP_CALLS + 1} sequential calls), "
        f"{ROUNDTRIP_RUNS} runs each")
    stats = {"ours": [], "bare": []}
    for run in range(ROUNDTRIP_RUNS):
        order = ["ours", "bare"] if run % 2 == 0 else ["bare", "ours"]
        for name in order:
            program = DRIVER if name == "ours" else BARE
            result = run_json([program, "roundtrip", ROUNDTRIP_CALLS])
            if "error" in result or result["count"] != ROUNDTRIP_CALLS:
                raise RuntimeError(f"round trip of {name}: {result}")
            stats[name].append(result)
    for key, label in (("median_us", "median"), ("p99_us", "99th percentile")):
        add(f"round trip: server_count vs bare script message with reply, {label}",
            statistics.median(s[key] for s in stats["ours"]),
            statistics.median(s[key] for s in stats["bare"]), "µs",
            f"median of {ROUNDTRIP_RUNS} runs of {ROUNDTRIP_CALLS} round trips "
            f"({ROUNDTRIP_CALLS + 1} sequential calls) each")


def preview(origin):
    log(f"4. preview, {PREVIEW_RUNS} previews each")
    # Both type the same address and answer it with a GET of the same path.
    ours = run_json([DRIVER, "preview", PREVIEW_RUNS, origin])
    bare = run_json([BARE, "preview", PREVIEW_RUNS, origin])
    add("preview: preview_server arrives to card shown, vs the bare engine answering with its own GET (median)",
        ours["card_ms"], bare["card_ms"], "ms",
        f"{PREVIEW_RUNS} previews each; a lone libcurl GET of the instance path: ours {ours['curl_ms']:.3f} ms, "
        f"bare {bare['curl_ms']:.3f} ms; the program's own varnel::net GET {ours['net_get_ms']:.3f} ms")
    add("preview, native part: call arrives to reply leaves (median)",
        ours["native_ms"], bare["native_ms"], "ms",
        f"ours: {ours['to_get_ms']:.3f} ms up to the GET (command task, normalising, request set-up), the GET "
        f"{ours['get_ms']:.3f} ms, {ours['after_get_ms']:.3f} ms after it (reading the answer, the reply, "
        f"the hand-off to the GUI thread); bare: {bare['to_get_ms']:.3f} ms up to the GET (GTask to a "
        f"worker), the GET {bare['get_ms']:.3f} ms, {bare['after_get_ms']:.3f} ms after it (back to the GUI "
        "thread, parsing, the reply); ours stamped by wrappers of curl_easy_perform and of the engine's "
        "reply call")
    add("preview, page part: reply leaves to card shown (median)",
        ours["page_ms"], bare["page_ms"], "ms", "the same document in both")


def start_page(url):
    log(f"6. the start page shown {START_PAGE_SHOWINGS} times with a server page between showings")
    result = run_json([DRIVER, "startpage", START_PAGE_SHOWINGS, url], timeout=900)
    add(f"start page shown {START_PAGE_SHOWINGS} times: growth of its web process per showing (RSS)",
        result["rss_kib_per_showing"], None, "KiB",
        f"RSS {result['before_rss_kib'] / 1024:.1f} -> {result['after_rss_kib'] / 1024:.1f} MiB, "
        f"PSS {result['before_pss_kib'] / 1024:.1f} -> {result['after_pss_kib'] / 1024:.1f} MiB "
        f"({result['pss_kib_per_showing']:.1f} KiB per showing); \"Add Server…\" and "
        f"\"Manage Servers…\" in turn, each followed by the server page again, {result['cycle_ms']:.0f} ms "
        f"a cycle; measured after 10 showings of warm-up; the start document "
        f"{'kept' if result['document_kept'] else 'loaded anew'}; no bare counterpart")


def normalize():
    log("5. normalize_address throughput")
    addresses = ROOT / "bench" / "addresses.json"
    ours_results = json.loads(subprocess.run([BIN / "bench_normalize", addresses, "--results"],
                                             capture_output=True, text=True, check=True).stdout)
    node_results = json.loads(subprocess.run(["node", ROOT / "bench" / "normalize_node.mjs", addresses,
                                              "--results"], capture_output=True, text=True,
                                             check=True).stdout)
    agree = sum(1 for a, b in zip(ours_results, node_results) if a == b)
    if len(ours_results) != len(node_results) or agree != len(ours_results):
        disagree = [(a, b) for a, b in zip(ours_results, node_results) if a != b]
        raise RuntimeError(f"normalize_address and Node disagree: {len(ours_results)} and "
                           f"{len(node_results)} results, differing {disagree}")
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


FIGURES = ("startup", "memory", "roundtrip", "preview", "normalize", "startpage")


def main():
    # Names of figures on the command line run only those.
    chosen = sys.argv[1:] or list(FIGURES)
    unknown = [name for name in chosen if name not in FIGURES]
    if unknown:
        sys.exit(f"usage: run.py [{' | '.join(FIGURES)}]...; unknown: {' '.join(unknown)}")
    with tempfile.TemporaryDirectory(prefix="varnel-bench-shots-") as shots:
        servers = subprocess.Popen([BIN / "bench_fake_servers", str(SERVERS)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            urls = [servers.stdout.readline().strip() for _ in range(SERVERS)]
            figures = {
                "startup": lambda: startup(Path(shots)),
                "memory": lambda: memory(urls),
                "roundtrip": roundtrip,
                "preview": lambda: preview(urls[0]),
                "normalize": normalize,
                "startpage": lambda: start_page(urls[0]),
            }
            for name in FIGURES:
                if name in chosen:
                    figures[name]()
        finally:
            servers.stdin.close()
            try:
                servers.wait(timeout=10)
            except subprocess.TimeoutExpired:
                servers.kill()
                servers.wait()
    info = machine()
    print(f"\nMachine: {info['nproc']} CPUs, {info['cpu']}; WebKitGTK {info['webkitgtk']}; "
          f"Node {info['node']}; load average at the end {' '.join(info['loadavg'])}\n")
    print("| figure | ours | baseline | ratio | notes |")
    print("|---|---|---|---|---|")
    for row in rows:
        ratio = "n/a" if row["baseline"] is None else f"{row['ratio']:.2f}"
        print(f"| {row['figure']} | {row['ours']:.4g} {row['unit']} | {show(row['baseline'], row['unit'])} "
              f"| {ratio} | {row['note']} |")
    (BUILD / "bench-results.json").write_text(json.dumps({"machine": info, "figures": rows}, indent=2))


if __name__ == "__main__":
    main()

"""Kills the scan with SIGKILL at random moments, mostly while it writes its reports, and checks
after every kill that the report folder holds only complete reports.

Usage: kill_during_write.py OSKEL_SCAN_EXE [KILLS]
"""
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPORTS = [
    "findings.json", "assessment.json", "tree.json", "benchmark-aggregate.json",
    "redacted-findings.json", "discovery-pack-manifest.json", "DISCOVERY_SUMMARY.md",
    "DISCOVERY_SUMMARY.html", "VIEW_DISCOVERY.html", "DISCOVERY_PRESENTATION.html",
    "AUTOMATION_SURFACE_REPORT.html",
]
# A run's own moments and durations; whatever else differs between two runs is damage.
VOLATILE = re.compile(rb"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?([+-]\d{2}:\d{2}|Z)?|\d+(\.\d+)? ?(ms|s)\b")


def make_home(home):
    business = os.path.join(home, "Business")
    os.makedirs(os.path.join(business, "2024"))
    files = {
        "invoices-2024.csv": "Customer,Invoice,Amount,Date\nAcme,INV-1,12.50,2024-01-05\nBeta,INV-2,99.00,2024-02-07\n",
        "2024/bank-statement.csv": "Date,Description,Amount\n2024-01-02,Deposit,100.00\n2024-01-09,Fee,-2.50\n",
        "customer-list.csv": "Customer,Email\nAcme,a@example.com\n",
        "invoice_template.html": "<html><body>{{customer_name}} owes {{amount}}</body></html>\n",
    }
    for name, text in files.items():
        with open(os.path.join(business, name), "w") as out:
            out.write(text)


def scan_command(exe, out_dir):
    return [exe, "--root", "~/Business", "--out-dir", out_dir, "--no-open"]


def scan_env(home):
    env = {k: v for k, v in os.environ.items() if k not in ("OSKEL_DATA_DIR", "BROWSER")}
    env["HOME"] = home
    return env


def complete_scan(exe, home, out_dir):
    result = subprocess.run(scan_command(exe, out_dir), env=scan_env(home), capture_output=True, timeout=60)
    if result.returncode != 0:
        sys.exit("a complete scan failed: " + result.stderr.decode(errors="replace"))


def is_temporary(name):
    return name.startswith(".") and name.endswith(".tmp")


def timed_run(exe, home, out_dir):
    """(seconds until the first temporary file appeared, seconds until the scan ended)."""
    process = subprocess.Popen(scan_command(exe, out_dir), env=scan_env(home), stdout=subprocess.DEVNULL)
    start = time.monotonic()
    first_write = None
    while process.poll() is None:
        if first_write is None and any(is_temporary(n) for n in os.listdir(out_dir)):
            first_write = time.monotonic() - start
    end = time.monotonic() - start
    return (first_write if first_write is not None else end * 0.5), end


def normalized(data):
    return VOLATILE.sub(b"<volatile>", data)


def damage(out_dir, reference_md):
    """What is wrong with the report folder, or an empty list."""
    problems = []
    names = os.listdir(out_dir)
    for name in REPORTS:
        if name not in names:
            problems.append(name + " is missing")
    for name in names:
        path = os.path.join(out_dir, name)
        with open(path, "rb") as f:
            data = f.read()
        if name in REPORTS:
            if name.endswith(".json"):
                try:
                    json.loads(data.decode("utf-8"))
                except ValueError as error:
                    problems.append(f"{name} does not parse: {error}")
            elif name.endswith(".html") and not data.endswith(b"</html>\n"):
                problems.append(name + " is cut short")
            elif name.endswith(".md") and normalized(data) != reference_md:
                problems.append(name + " differs from a complete summary")
        elif not is_temporary(name) or name.endswith((".json", ".html", ".md")):
            problems.append("unexpected file " + name)
    return problems


def mid_write(out_dir):
    """Whether the folder shows a write in progress: a temporary file, or reports of two runs."""
    names = os.listdir(out_dir)
    if any(is_temporary(n) for n in names):
        return True
    with open(os.path.join(out_dir, "findings.json")) as f:
        scanned_at = json.load(f)["scanned_at"]
    with open(os.path.join(out_dir, "assessment.json")) as f:
        return json.load(f).get("generated_at") != scanned_at


def remove_temporaries(out_dir):
    for name in os.listdir(out_dir):
        if is_temporary(name):
            os.remove(os.path.join(out_dir, name))


def main():
    exe = sys.argv[1]
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    deadline = time.monotonic() + 40
    work = tempfile.mkdtemp(prefix="oskel-kill-")
    try:
        home = os.path.join(work, "home")
        out_dir = os.path.join(work, "report")
        make_home(home)
        complete_scan(exe, home, out_dir)
        with open(os.path.join(out_dir, "DISCOVERY_SUMMARY.md"), "rb") as f:
            reference_md = normalized(f.read())
        if damage(out_dir, reference_md):
            sys.exit("a complete scan left a damaged report: " + "; ".join(damage(out_dir, reference_md)))

        timings = [timed_run(exe, home, out_dir) for _ in range(3)]
        write_start = statistics.median(t[0] for t in timings)
        end = statistics.median(t[1] for t in timings)
        rng = random.Random(int(os.environ.get("OSKEL_KILL_SEED", time.time_ns())))
        in_write = done = 0
        for attempt in range(kills):
            if attempt >= 100 and time.monotonic() > deadline:
                break
            # Three kills in four land between the first temporary file and the end; the rest anywhere.
            delay = rng.uniform(write_start * 0.9, end * 1.05) if rng.random() < 0.75 else rng.uniform(0, end)
            process = subprocess.Popen(scan_command(exe, out_dir), env=scan_env(home), stdout=subprocess.DEVNULL)
            time.sleep(delay)
            process.send_signal(signal.SIGKILL)
            process.wait()
            done += 1
            problems = damage(out_dir, reference_md)
            if problems:
                sys.exit(f"after a kill at {delay:.4f} s (attempt {attempt + 1}): " + "; ".join(problems))
            in_write += mid_write(out_dir)
            # A later run must cope with what a killed one left; clear it now and then so both cases occur.
            if attempt % 10 == 9:
                remove_temporaries(out_dir)
        complete_scan(exe, home, out_dir)
        if damage(out_dir, reference_md):
            sys.exit("the scan after the kills left a damaged report")
        print(f"{done} kills, {in_write} caught the reports mid-write; write phase from {write_start:.3f} s "
              f"to {end:.3f} s")
        if done < 100 or in_write < done // 5:
            sys.exit("too few kills landed in the writing phase to mean anything")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

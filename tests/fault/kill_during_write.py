"""Stops the scan at random moments, mostly while it writes its reports, with SIGKILL, SIGINT (Ctrl-C)
and SIGTERM, and checks after every run that the report folder holds only complete reports. A scan
stopped by SIGINT or SIGTERM must end with status 130 or 143 and leave none of its temporary files
and no lock; one that was killed may leave both, and the next scan must clear them away.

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
LOCK = ".oskel-scan.lock"
SIGNALS = [signal.SIGKILL, signal.SIGINT, signal.SIGTERM]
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


def usual_signals():
    """In the scan: the default handling of the signals we send, whatever the test runner ignores."""
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def start_scan(exe, home, out_dir):
    return subprocess.Popen(scan_command(exe, out_dir), env=scan_env(home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=usual_signals)


def wait_until_started(process):
    """Waits until the scan handles SIGINT itself (it blocks the signal for its watcher thread), so that
    delays count from its start and not from the loading of the program."""
    status = f"/proc/{process.pid}/status"
    while process.poll() is None:
        try:
            with open(status) as f:
                blocked = next(line for line in f if line.startswith("SigBlk:"))
        except (FileNotFoundError, StopIteration, ProcessLookupError):
            return
        if int(blocked.split()[1], 16) & (1 << (signal.SIGINT - 1)):
            return
        time.sleep(0.0002)


def complete_scan(exe, home, out_dir):
    result = subprocess.run(scan_command(exe, out_dir), env=scan_env(home), capture_output=True, timeout=60)
    if result.returncode != 0:
        sys.exit(f"a complete scan failed (lock {lock_content(out_dir)!r}): " + result.stderr.decode(errors="replace"))
    leftovers = [n for n in os.listdir(out_dir) if is_temporary(n) or n == LOCK]
    if leftovers:
        sys.exit("a complete scan left " + ", ".join(leftovers))


def is_temporary(name):
    return name.startswith(".") and name.endswith(".tmp")


def is_report_temporary(name):
    """A temporary file of a report being written (the lock is taken through one of its own)."""
    return is_temporary(name) and not name.startswith("." + LOCK + ".")


def timed_run(exe, home, out_dir):
    """(seconds until the first temporary file appeared, seconds until the scan ended)."""
    process = start_scan(exe, home, out_dir)
    wait_until_started(process)
    start = time.monotonic()
    first_write = None
    while process.poll() is None:
        if first_write is None and any(is_report_temporary(n) for n in os.listdir(out_dir)):
            first_write = time.monotonic() - start
    end = time.monotonic() - start
    process.communicate()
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
        elif name != LOCK and (not is_temporary(name) or name.endswith((".json", ".html", ".md"))):
            problems.append("unexpected file " + name)
    return problems


def lock_content(out_dir):
    try:
        with open(os.path.join(out_dir, LOCK), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def leftovers(out_dir, status, signal_sent, temporaries_before, lock_before):
    """What a run that ended with `status` left behind that it should not have, or an empty list."""
    temporaries = {n for n in os.listdir(out_dir) if is_temporary(n)}
    lock = lock_content(out_dir)
    if status == 0:
        return sorted(temporaries) + (["the lock"] if lock is not None else [])
    if signal_sent == signal.SIGKILL:
        return []
    problems = []
    if status != 128 + signal_sent:
        problems.append(f"exit status {status}")
    problems += sorted(temporaries - temporaries_before)
    if lock is not None and lock != lock_before:
        problems.append("its lock")
    return problems


def new_temporaries(out_dir, temporaries_before):
    return any(is_report_temporary(n) and n not in temporaries_before for n in os.listdir(out_dir))


def mid_write(out_dir, temporaries_before):
    """Whether the folder shows that the run was stopped mid-write: a temporary file of its own, or reports
    of two runs."""
    if new_temporaries(out_dir, temporaries_before):
        return True
    with open(os.path.join(out_dir, "findings.json")) as f:
        scanned_at = json.load(f)["scanned_at"]
    with open(os.path.join(out_dir, "assessment.json")) as f:
        return json.load(f).get("generated_at") != scanned_at


def enough(done, sent, in_write, orderly):
    """Whether the stops so far are enough to mean something: a fifth of the kills and a twentieth of all
    stops by each orderly signal caught mid-write, and a tenth of all stops ended in order by each."""
    return (done >= 100 and in_write[signal.SIGKILL] >= sent[signal.SIGKILL] // 5 and
            min(orderly.values()) >= done // 10 and
            min(in_write[signal.SIGINT], in_write[signal.SIGTERM]) >= done // 20)


def main():
    exe = sys.argv[1]
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    deadline = time.monotonic() + 40
    hard_deadline = time.monotonic() + 240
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
        # The aimed window follows what the stops meet: a stop that finds the scan already ended narrows it,
        # one that lands mid-write widens it again up to the measured phase. Timings taken while the machine
        # was busy (as in a parallel test run) would otherwise aim most stops past the scan's end.
        measured_phase = (end - write_start) * 1.05
        window = measured_phase
        done = 0
        sent = {number: 0 for number in SIGNALS}
        in_write = {number: 0 for number in SIGNALS}
        orderly = {signal.SIGINT: 0, signal.SIGTERM: 0}
        while done < kills or not enough(done, sent, in_write, orderly):
            if done >= 100 and (time.monotonic() > hard_deadline or
                                (time.monotonic() > deadline and enough(done, sent, in_write, orderly))):
                break
            # Three stops in four land in the writing phase: once the run's first temporary file shows, within
            # the aimed window. Waiting for the file, not for a measured time, keeps them there on a loaded
            # machine, where the phase starts later than it did while measuring. The rest land anywhere.
            in_phase = rng.random() < 0.75
            delay = rng.uniform(0, window) if in_phase else rng.uniform(0, end)
            signal_sent = rng.choice(SIGNALS)
            temporaries_before = {n for n in os.listdir(out_dir) if is_temporary(n)}
            lock_before = lock_content(out_dir)
            process = start_scan(exe, home, out_dir)
            wait_until_started(process)
            if in_phase:
                give_up = time.monotonic() + end * 4
                while (process.poll() is None and time.monotonic() < give_up and
                       not new_temporaries(out_dir, temporaries_before)):
                    pass
            time.sleep(delay)
            writing = new_temporaries(out_dir, temporaries_before)
            already_ended = process.poll() is not None
            process.send_signal(signal_sent)
            _, err = process.communicate()
            done += 1
            sent[signal_sent] += 1
            where = f"after {signal_sent.name} at {delay:.4f} s (attempt {done})"
            problems = damage(out_dir, reference_md)
            problems += leftovers(out_dir, process.returncode, signal_sent, temporaries_before, lock_before)
            if problems:
                sys.exit(where + ": " + "; ".join(problems) + "\n" + err.decode(errors="replace"))
            if process.returncode == 128 + signal_sent:
                orderly[signal_sent] += 1
            caught = writing or mid_write(out_dir, temporaries_before)
            in_write[signal_sent] += caught
            if in_phase and already_ended:
                window = max(window * 0.8, 0.001)
            elif in_phase and caught:
                window = min(window * 1.1, measured_phase)
        complete_scan(exe, home, out_dir)
        if damage(out_dir, reference_md):
            sys.exit("the scan after the kills left a damaged report")
        print(f"{done} stops; caught mid-write: " +
              ", ".join(f"{in_write[n]} of {sent[n]} by {n.name}" for n in SIGNALS) +
              f"; ended in order: {orderly[signal.SIGINT]} by SIGINT, {orderly[signal.SIGTERM]} by SIGTERM; "
              f"write phase from {write_start:.3f} s to {end:.3f} s; aimed window at the end {window:.4f} s")
        if not enough(done, sent, in_write, orderly):
            sys.exit("too few stops landed in the writing phase to mean anything")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The Windows scan under Wine writes the same report as the Linux scan of the same tree.

Usage: scan_matches_linux.py LINUX_OSKEL_SCAN WINDOWS_OSKEL_SCAN_EXE WINE

Builds a home folder with the folders a Windows desktop has (AppData, OneDrive, Documents, Desktop),
a name that no ANSI code page holds, spreadsheets and a workbook, scans it with both programs, and
compares the eleven report files: each JSON document must be equal once the path flavour (the
root's spelling, backslashes, the redacted drive) and the run's own time stamps are set aside.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPORT_FILES = [
    "AUTOMATION_SURFACE_REPORT.html", "DISCOVERY_PRESENTATION.html", "DISCOVERY_SUMMARY.html",
    "DISCOVERY_SUMMARY.md", "VIEW_DISCOVERY.html", "assessment.json", "benchmark-aggregate.json",
    "discovery-pack-manifest.json", "findings.json", "redacted-findings.json", "tree.json",
]
RUN_TIMES = {"generated_at", "scanned_at"}
# A file's time to the second: Windows keeps 100 ns ticks where Linux keeps nanoseconds, so the last
# microsecond may round either way.
FRACTION = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d+")
DATA = Path(__file__).resolve().parents[1] / "data"


def build_tree(root: Path) -> None:
    files = {
        "Documents/invoices-2026.csv": "Date,Customer,Amount,Invoice Number\n2026-01-05,Acme,100.50,INV-1\n"
                                       "2026-02-05,Bolt,80,INV-2\n",
        # CJK and Cyrillic together: outside every ANSI code page
        "Documents/請求書 Ж.csv": "Name,Email\nAcme,a@example.com\n",
        "Documents/Clients/customers.csv": "Customer,Email,Phone\nAcme,a@example.com,555\n",
        "Desktop/notes.txt": "hello\n",
        "AppData/Local/Temp/cache.csv": "x,y\n1,2\n",
        "AppData/Roaming/App/settings.csv": "k,v\na,b\n",
        "OneDrive/Shared/clients.csv": "Client,Amount\nA,1\n",
    }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    shutil.copy(DATA / "xlsx" / "date1904.xlsx", root / "Documents" / "Book.xlsx")


def normalised(value, roots):
    """The document with the run's times blanked and each root spelling replaced by <ROOT>, the rest
    of a path in forward slashes."""
    if isinstance(value, dict):
        return {k: "<TIME>" if k in RUN_TIMES else normalised(v, roots) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v, roots) for v in value]
    if isinstance(value, str):
        value = FRACTION.sub(r"\1", value)
        for root in roots:
            if value.startswith(root):
                return "<ROOT>" + value[len(root):].replace("\\", "/")
    return value


def roots_of(report: Path, spelling: str) -> list:
    redacted = json.loads((report / "redacted-findings.json").read_text(encoding="utf-8"))
    return [spelling, redacted["root"]]


def main() -> int:
    linux_scan, windows_scan, wine = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="oskel-windows-e2e-") as scratch:
        scratch = Path(scratch)
        root = scratch / "home"
        build_tree(root)
        env = dict(os.environ, WINEDEBUG="-all")
        linux = subprocess.run([linux_scan, "--root", str(root), "--out-dir", str(scratch / "linux"), "--no-open"],
                               capture_output=True, text=True, env=env)
        assert linux.returncode == 0, linux.stderr
        windows_root = "Z:" + str(root).replace("/", "\\")
        # A report folder named outside the code page too: the command line arrives as UTF-16.
        windows_report = scratch / "windows-報告"
        windows = subprocess.run([wine, windows_scan, "--root", windows_root, "--out-dir",
                                  "Z:" + str(windows_report).replace("/", "\\"), "--no-open"],
                                 capture_output=True, text=True, env=env)
        assert windows.returncode == 0, windows.stderr
        assert f"Report: Z:{windows_report}".replace("/", "\\") in windows.stdout, windows.stdout
        assert "\r\n" not in windows.stdout, windows.stdout

        failures = []
        for name in REPORT_FILES:
            for side in (scratch / "linux", windows_report):
                if not (side / name).is_file() or (side / name).stat().st_size == 0:
                    failures.append(f"{side} wrote no {name}")
        linux_roots = roots_of(scratch / "linux", str(root))
        windows_roots = roots_of(windows_report, windows_root)
        for name in (n for n in REPORT_FILES if n.endswith(".json")):
            expected = normalised(json.loads((scratch / "linux" / name).read_text(encoding="utf-8")), linux_roots)
            got = normalised(json.loads((windows_report / name).read_text(encoding="utf-8")), windows_roots)
            if got != expected:
                failures.append(f"{name} differs:\n  linux:   {json.dumps(expected)[:2000]}\n"
                                f"  windows: {json.dumps(got)[:2000]}")
        # The name outside the code page arrives as itself.
        tree = json.loads((windows_report / "tree.json").read_text(encoding="utf-8"))
        if not any(entry["path"].endswith("\\Documents\\請求書 Ж.csv") for entry in tree["entries"]):
            failures.append("the CJK and Cyrillic file name is missing from the Windows findings")
        for failure in failures:
            print(failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

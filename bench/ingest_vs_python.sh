#!/usr/bin/env bash
# Invoice ingestion of a 100,000-row sheet, as XLSX and as CSV, against the Python comparison script.
# Usage: bench/ingest_vs_python.sh [build folder, default build]   (needs python3-openpyxl, python3-dateutil)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mkdir -p bench/out
[[ -f bench/out/invoices.xlsx ]] || /usr/bin/python3 bench/make_invoices.py --out bench/out/invoices
for file in bench/out/invoices.xlsx bench/out/invoices.csv; do
  /usr/bin/time -f "  %e s, %M KiB peak" "$build/bench/ingest_throughput" "$file"
  /usr/bin/time -f "  python: %e s, %M KiB peak" /usr/bin/python3 bench/reference_ingest.py "$file"
done

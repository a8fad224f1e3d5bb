"""Writes the seeded invoice sheet of bench/ingest_vs_python.sh as CSV and XLSX: --rows data rows,
about one in ten blank, a footer, a duplicate or a bad value."""
import argparse, csv, random, openpyxl

ap = argparse.ArgumentParser()
ap.add_argument("--rows", type=int, default=100_000)
ap.add_argument("--out", required=True)  # path without extension
args = ap.parse_args()
rnd = random.Random(20240501)
rows = [["Invoice #", "Customer", "Email", "Amount", "Due Date", "Status"]]
for i in range(args.rows):
    r = [f"INV-{i}", f"Customer {i % 977}", f"c{i % 977}@example.test", f"${rnd.randint(1, 99999) / 100:,.2f}",
         f"2024-{rnd.randint(1, 12):02}-{rnd.randint(1, 28):02}", rnd.choice(["Open", "Open", "Sent"])]
    roll = rnd.random()
    if roll < 0.02:
        r = [""] * 6
    elif roll < 0.04:
        r[2] = "bad address"
    elif roll < 0.06:
        r[0] = f"INV-{i - 1}"
    elif roll < 0.08:
        r[5] = "Paid"
    rows.append(r)
with open(args.out + ".csv", "w", newline="") as f:
    csv.writer(f).writerows(rows)
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Invoices")
for r in rows:
    ws.append([c if c else None for c in r])
wb.save(args.out + ".xlsx")

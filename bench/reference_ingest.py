"""Comparison script for bench/ingest_vs_python.sh, not part of the product: reads an invoice sheet
with openpyxl (read-only, cached values) or the csv module and applies the main row rules (blank and
footer rows, required fields, e-mail, amount, due date, duplicates), printing the three counts."""
import csv, re, sys
from decimal import Decimal, InvalidOperation, ROUND_HALF_UP
from dateutil import parser as dateparser

EMAIL = re.compile(r"[^@\s;,]+@[^@\s;,]+\.[^@\s;,]+")
ALIASES = {"customer": "customer_name", "email": "email", "amount": "amount", "due date": "due_date",
           "invoice #": "invoice_number", "status": "status"}

def rows_of(path):
    if path.endswith(".csv"):
        with open(path, newline="", encoding="utf-8-sig") as f:
            yield from csv.reader(f)
    else:
        import openpyxl
        wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
        for row in wb.active.iter_rows(values_only=True):
            yield ["" if v is None else str(v) for v in row]
        wb.close()

def amount_of(text):
    text = text.replace("$", "").replace(",", "").replace(" ", "").strip()
    if not text:
        return None
    if text.upper().endswith("CR"):
        text = "-" + text[:-2]
    if text.startswith("(") and text.endswith(")"):
        text = "-" + text[1:-1]
    try:
        value = Decimal(text).quantize(Decimal("0.01"), ROUND_HALF_UP)
    except InvalidOperation:
        return None
    return value if value > 0 else None

def main(path):
    rows = rows_of(path)
    header = [h.strip().lower() for h in next(rows)]
    pos = {ALIASES[h]: i for i, h in enumerate(header) if h in ALIASES}
    accepted = ignored = rejected = 0
    seen = set()
    for row in rows:
        get = lambda f: row[pos[f]].strip() if f in pos and pos[f] < len(row) else ""
        if all(not c.strip() for c in row):
            ignored += 1
            continue
        if get("customer_name").strip(":").casefold() in ("total", "grand total") and not get("email"):
            ignored += 1
            continue
        ok = get("status").lower() != "paid" and get("customer_name") and EMAIL.fullmatch(get("email"))
        ok = ok and amount_of(get("amount")) is not None
        if ok and get("due_date"):
            try:
                dateparser.parse(get("due_date"))
            except (ValueError, OverflowError):
                ok = False
        number = get("invoice_number").casefold()
        if ok and number and number in seen:
            ok = False
        if ok:
            seen.add(number)
            accepted += 1
        else:
            rejected += 1
    print(f"{accepted} accepted, {ignored} ignored, {rejected} rejected")

main(sys.argv[1])

"""Comparison script for bench/ingest_vs_python.sh, not part of the product: reads an invoice sheet
with openpyxl (read-only, cached values) or the csv module and applies the main row rules (blank and
footer rows, required fields, e-mail, amount, due date, duplicates), keeping what ingestion keeps (a
record per accepted row, a note per ignored row, a message per rejected row) and printing the three
counts."""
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
    accepted, ignored, rejected = [], [], []
    seen = set()
    for line, row in enumerate(rows, start=2):
        get = lambda f: row[pos[f]].strip() if f in pos and pos[f] < len(row) else ""
        if all(not c.strip() for c in row):
            ignored.append(f"Row {line}: Blank row ignored")
            continue
        if get("customer_name").strip(":").casefold() in ("total", "grand total") and not get("email"):
            ignored.append(f"Row {line}: Summary/footer row ignored")
            continue
        ok = get("status").lower() != "paid" and get("customer_name") and EMAIL.fullmatch(get("email"))
        amount = amount_of(get("amount")) if ok else None
        ok = ok and amount is not None
        due = None
        if ok and get("due_date"):
            try:
                due = dateparser.parse(get("due_date")).date()
            except (ValueError, OverflowError):
                ok = False
        key = get("invoice_number").casefold()
        if ok and key and key in seen:
            ok = False
        if ok:
            seen.add(key)
            accepted.append({"customer_name": get("customer_name"), "email": get("email"), "amount": amount,
                             "due_date": due, "invoice_number": get("invoice_number"), "line_number": line})
        else:
            rejected.append(f"Row {line}: rejected")
    print(f"{len(accepted)} accepted, {len(ignored)} ignored, {len(rejected)} rejected")

main(sys.argv[1])

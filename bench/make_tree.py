#!/usr/bin/env python3
"""Writes a seeded synthetic home folder for timing scans.

    python3 bench/make_tree.py --size small|medium|large --out DIR [--seed N]

The same size and seed always give the same names, contents and modification times. The tree
holds what a small business's home folder holds: nested client/year/month folders with monthly
invoices, bank statements, templates and logos, QuickBooks and Outlook files, bulky project and
photo folders, temporary files, and folders that scans prune (node_modules, .git, AppData,
Dropbox, .cache, __pycache__, venv), all full of files. About 90 % of the files sit outside pruned
folders, so the large tree (about 60,000 files) is past a 50,000-file discovery limit.
"""

import argparse
import datetime
import io
import os
import random
import sys
import time
import zipfile

TOTAL_FILES = {"small": 2_000, "medium": 20_000, "large": 60_000}

# Shares of the total file count per part of the tree; the business part is sized separately.
SHARE_CLIENTS = 0.22
SHARE_PROJECTS = 0.42
SHARE_MEDIA = 0.15
SHARE_PRUNED = 0.09
SHARE_TEMPORARY = 0.01

# Modification times run back from this instant (2024-06-28 12:00 UTC).
NEWEST = 1_719_576_000
DAY = 86_400

WORDS = (
    "alpha apple atlas birch bolt cedar cobalt copper delta ember falcon fern garnet harbor hazel iris "
    "juniper kelp lumen maple meadow nickel onyx orchid pepper pine quartz raven river sage slate spruce "
    "summit thistle tide umber violet willow yarrow zephyr"
).split()
CLIENTS = (
    "Acme Corp, Blue Harbor LLC, Cedar & Sons, Delta Dental, Evergreen Cafe, Fox Plumbing, Granite Works, "
    "Hilltop Farm, Iris Studio, Juniper Legal, Keystone Roofing, Lakeside Inn, Maple Bakery, Northwind, "
    "Oak Street Clinic, Pioneer Auto, Quarry Supply, Riverside Yoga, Summit Realty, Tidewater Marine"
).split(", ")
PROJECT_EXTENSIONS = (".py", ".md", ".txt", ".json", ".js", ".html", ".css", ".png", ".pdf", ".csv", ".yaml", "")
MEDIA_EXTENSIONS = (".jpg", ".jpeg", ".png", ".mp3", ".mov", ".heic", ".pdf", ".zip")
TEMPORARY_NAMES = ("~$Invoice.xlsx", "~$budget.xlsx", "invoice.xlsx.tmp", "Thumbs.db", "THUMBS.DB", ".DS_Store",
                   "desktop.ini", "statement.csv.crdownload", "bank_export.csv.part", "setup.download", "x.temp")


class TreeWriter:
    """Writes files and remembers folders, so folder times can be fixed after their contents."""

    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.paths = set()
        self.counts = {"countable": 0, "pruned": 0, "temporary": 0}
        self.folders = set()  # folders already made

    @property
    def files(self):
        return len(self.paths)

    def file(self, relative, content=b"", mtime=None, kind="countable"):
        """Writes a file; `kind` says how a default scan sees it: countable, pruned or temporary."""
        path = os.path.join(self.root, relative)
        if path not in self.paths:
            self.paths.add(path)
            self.counts[kind] += 1
        folder = os.path.dirname(path)
        if folder not in self.folders:
            os.makedirs(folder, exist_ok=True)
            self.folders.add(folder)
        with open(path, "wb") as out:
            out.write(content)
        self.touch(path, mtime)

    def touch(self, path, mtime=None):
        seconds = mtime if mtime is not None else NEWEST - self.rng.randrange(3 * 365 * DAY)
        stamp = seconds * 1_000_000_000 + self.rng.randrange(1_000_000) * 1000
        os.utime(path, ns=(stamp, stamp))

    def fix_folder_times(self):
        """Sets every folder's time (the root and the parents made along the way included), after
        everything inside is written, in an order that does not depend on the root's name."""
        folders = []
        for folder, subfolders, _ in os.walk(self.root):
            folders.append(os.path.relpath(folder, self.root))
        for relative in sorted(folders):
            self.touch(os.path.join(self.root, relative))
        return len(folders)


def word(rng):
    return rng.choice(WORDS)


def cell_values(rng, column, row):
    """A plausible value for a business column: names, amounts, dates, e-mails, invoice numbers."""
    if column in ("customer", "client", "description"):
        return f"{word(rng).title()} {rng.choice(CLIENTS)}"
    if column in ("amount", "total", "montant"):
        return round(rng.uniform(10, 5000), 2)
    if column in ("due_date", "date"):
        return 44927 + rng.randrange(0, 700)  # a day in 2023-2024 as a spreadsheet serial
    if column == "email":
        return f"{word(rng)}.{row}@{word(rng)}.example"
    if column == "invoice":
        return f"INV-{1000 + row}"
    return rng.randrange(1, 5000)


def table_rows(rng, columns, low=5, high=60):
    return [[cell_values(rng, column, row) for column in columns] for row in range(rng.randrange(low, high))]


def csv_bytes(rng, columns):
    lines = [",".join(columns)]
    for row in table_rows(rng, columns):
        texts = []
        for column, value in zip(columns, row):
            if column in ("due_date", "date"):
                day = datetime.date(1899, 12, 30) + datetime.timedelta(days=value)
                texts.append(day.strftime("%m/%d/%Y"))
            elif isinstance(value, float):
                texts.append(f'"${value:,.2f}"')
            else:
                texts.append(str(value))
        lines.append(",".join(texts))
    return ("\n".join(lines) + "\n").encode()


XLSX_STATIC_PARTS = {
    "[Content_Types].xml": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/styles.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '</Types>'),
    "_rels/.rels": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="xl/workbook.xml" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"/>'
        '</Relationships>'),
    "xl/workbook.xml": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="Invoices" sheetId="1" r:id="rId1"/></sheets></workbook>'),
    "xl/_rels/workbook.xml.rels": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="worksheets/sheet1.xml" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"/>'
        '<Relationship Id="rId2" Target="styles.xml" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"/>'
        '</Relationships>'),
    "xl/styles.xml": (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
        '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
        '<borders count="1"><border/></borders>'
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
        '<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
        '</styleSheet>'),
}


def xlsx_bytes(rng, columns):
    """A small real workbook (one sheet: a header row and business rows) written with zipfile."""
    def column_letter(index):
        return chr(ord("A") + index)

    def cell(ref, value, date=False):
        if isinstance(value, str):
            escaped = value.replace("&", "&amp;").replace("<", "&lt;")
            return f'<c r="{ref}" t="inlineStr"><is><t>{escaped}</t></is></c>'
        style = ' s="1"' if date else ""
        return f'<c r="{ref}"{style}><v>{value}</v></c>'

    rows = [columns] + table_rows(rng, columns)
    xml = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>']
    for number, row in enumerate(rows, start=1):
        cells = "".join(cell(f"{column_letter(i)}{number}", value, number > 1 and columns[i] in ("due_date", "date"))
                        for i, value in enumerate(row))
        xml.append(f'<row r="{number}">{cells}</row>')
    xml.append("</sheetData></worksheet>")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in XLSX_STATIC_PARTS.items():
            archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), text)
        archive.writestr(zipfile.ZipInfo("xl/worksheets/sheet1.xml", (2024, 1, 1, 0, 0, 0)), "".join(xml))
    return buffer.getvalue()


def month_end(year, month):
    """The time a month's paperwork is typically saved: the first days of the next month."""
    month_days = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
    days_since_epoch = (year - 1970) * 365 + (year - 1969) // 4 + sum(month_days[:month])
    return days_since_epoch * DAY + 9 * 3600


def write_clients(tree, budget):
    """Documents/Clients/<client>/<year>/<MM Month>/...: monthly invoices with their paperwork."""
    rng = tree.rng
    months = ["01 Jan", "02 Feb", "03 Mar", "04 Apr", "05 May", "06 Jun", "07 Jul", "08 Aug", "09 Sep", "10 Oct",
              "11 Nov", "12 Dec"]
    target = tree.files + budget
    round_number = 0
    while tree.files < target:
        for client in CLIENTS:
            name = client if round_number == 0 else f"{client} {round_number + 1}"
            slug = name.lower().replace(" ", "_").replace("&", "and")
            for year in (2021, 2022, 2023, 2024):
                for index, month in enumerate(months, start=1):
                    if tree.files >= target or month_end(year, index) > NEWEST:
                        break
                    folder = f"Documents/Clients/{name}/{year}/{month}"
                    saved = month_end(year, index) + rng.randrange(0, 3 * DAY)
                    extension = ".xlsx" if rng.random() < 0.6 else ".csv"
                    columns = ["invoice", "customer", "email", "amount", "due_date"]
                    content = xlsx_bytes(rng, columns) if extension == ".xlsx" else csv_bytes(rng, columns)
                    tree.file(f"{folder}/invoice_{slug}_{year}-{index:02d}{extension}", content, saved)
                    tree.file(f"{folder}/receipt_{rng.randrange(1000, 9999)}.pdf", b"%PDF-1.4\n", saved - DAY)
                    tree.file(f"{folder}/notes.txt", f"{word(rng)} {word(rng)}\n".encode())
                    if rng.random() < 0.3:
                        tree.file(f"{folder}/estimate_{slug}_{year}-{index:02d}.xlsx", xlsx_bytes(rng, ["description", "amount"]), saved - 5 * DAY)
                    if rng.random() < 0.2:
                        tree.file(f"{folder}/IMG_{rng.randrange(10000):04d}.jpg", b"\xff\xd8\xff")
        round_number += 1


def write_business(tree):
    """Finance, templates, logos and accounting files: the few files discovery lists."""
    rng = tree.rng
    for year in (2022, 2023, 2024):
        for month in range(1, 13):
            if month_end(year, month) > NEWEST:
                break
            tree.file(f"Documents/Finance/Bank Statements/{year}/statement_{year}_{month:02d}.csv",
                      csv_bytes(rng, ["date", "description", "amount"]), month_end(year, month) + 4 * DAY)
            tree.file(f"Documents/Finance/Expenses/expenses_{year}-{month:02d}.xlsx",
                      xlsx_bytes(rng, ["date", "description", "amount"]))
    tree.file("Documents/Finance/AR_Aging.xlsx", xlsx_bytes(rng, ["customer", "amount", "due_date"]))
    tree.file("Documents/Finance/Deposits 2024.csv", csv_bytes(rng, ["date", "amount"]))
    tree.file("Documents/Finance/customer list.csv", csv_bytes(rng, ["customer", "email"]))
    tree.file("Documents/Finance/Outstanding Receivables.xls", b"\xd0\xcf\x11\xe0")
    tree.file("Documents/Finance/quarterly_report.csv", csv_bytes(rng, ["quarter", "total"]))
    tree.file("Documents/Finance/Inventory.csv", csv_bytes(rng, ["sku", "count"]))
    for name in ("Invoice Template.docx", "invoice_layout.dotx", "Letterhead.docx", "quote template.docx",
                 "invoice.html", "Letter_Head.doc"):
        tree.file(f"Documents/Templates/{name}", b"PK\x03\x04")
    for name in ("logo.png", "Logo-dark.svg", "brand_mark.jpg", "letterhead.png", "brand.gif"):
        tree.file(f"Pictures/Branding/{name}", b"\x89PNG\r\n")
    for name in ("QuickBooks/Company.QBW", "QuickBooks/Backups/Company (Backup Jan 2024).QBB",
                 "QuickBooks/Backups/company_2023.qbb", "QuickBooks/Exports/transactions.iif",
                 "Downloads/chase_export.qbo", "Documents/Outlook Files/Outlook.pst", "Desktop/zz.qbw"):
        tree.file(name, b"\x00" * rng.randrange(8, 64))
    # A name that is not UTF-8 (Latin-1 "é"), as older archives carry.
    tree.file(os.fsdecode(b"Documents/Finance/factures_caf\xe9_invoice.csv"), csv_bytes(rng, ["client", "montant"]))


def write_projects(tree, budget):
    """Bulky code and document folders of varying depth, with __pycache__ inside (pruned)."""
    rng = tree.rng
    target = tree.files + budget
    while tree.files < target:
        project = f"Projects/{word(rng)}-{word(rng)}-{rng.randrange(100)}"
        for _ in range(rng.randrange(3, 12)):
            depth = rng.randrange(1, 6)
            folder = "/".join([project] + [word(rng) for _ in range(depth)])
            for _ in range(rng.randrange(2, 30)):
                name = f"{word(rng)}_{rng.randrange(1000)}{rng.choice(PROJECT_EXTENSIONS)}"
                tree.file(f"{folder}/{name}", b"x" * rng.randrange(0, 200))
            if rng.random() < 0.2:
                for index in range(rng.randrange(3, 10)):
                    tree.file(f"{folder}/__pycache__/mod{index}.cpython-311.pyc", b"\x00", kind="pruned")
            if tree.files >= target:
                break


def write_media(tree, budget):
    """Photos by year and a few big flat folders (Downloads, Desktop)."""
    rng = tree.rng
    target = tree.files + budget
    flat = ("Downloads", "Desktop", "Documents/Misc")
    while tree.files < target:
        if rng.random() < 0.5:
            folder = f"Pictures/{rng.randrange(2015, 2025)}/{rng.randrange(1, 13):02d}"
            name = f"IMG_{rng.randrange(100000):05d}{rng.choice(MEDIA_EXTENSIONS)}"
        else:
            folder = rng.choice(flat)
            name = f"{word(rng)} {word(rng)} {rng.randrange(10000)}{rng.choice(MEDIA_EXTENSIONS + PROJECT_EXTENSIONS)}"
        tree.file(f"{folder}/{name}", b"m" * rng.randrange(0, 64))


def write_pruned(tree, budget):
    """Folders both walks prune, full of files, including invoices that must not be found."""
    rng = tree.rng
    parts = (
        lambda i: f"Projects/webapp/node_modules/{word(rng)}-{i % 97}/lib/{word(rng)}_{i}.js",
        lambda i: f"Projects/webapp/.git/objects/{i % 256:02x}/{rng.getrandbits(64):016x}",
        lambda i: f"AppData/Local/{word(rng).title()}/Cache/entry_{i}.bin",
        lambda i: f"Dropbox/Clients/{rng.choice(CLIENTS)}/invoice_{i}.xlsx",
        lambda i: f".cache/thumbnails/{i % 50}/{rng.getrandbits(48):012x}.png",
        lambda i: f"Projects/tools/venv/lib/python3.11/site-packages/{word(rng)}/m{i}.py",
        lambda i: f"OneDrive/Documents/billing_{i}.csv",
    )
    for index in range(budget):
        tree.file(parts[index % len(parts)](index), b"p", kind="pruned")


def write_temporary(tree, budget):
    """Lock files, partial downloads and system clutter, spread over the visible folders."""
    rng = tree.rng
    folders = ("Desktop", "Downloads", "Documents/Finance", "Documents/Templates", "Pictures/2020/01")
    for index in range(budget):
        name = TEMPORARY_NAMES[index % len(TEMPORARY_NAMES)]
        folder = f"{rng.choice(folders)}/t{index // len(TEMPORARY_NAMES)}"
        tree.file(f"{folder}/{name}", b"~", kind="temporary")


def write_links(tree):
    """A link to a folder (never entered, even though it loops) and a broken link."""
    links = (("..", "Documents/Clients/loop"), ("../missing.csv", "Desktop/invoice_link.csv"))
    for target, name in links:
        path = os.path.join(tree.root, name)
        try:
            os.symlink(target, path)
        except OSError:
            continue  # platforms without symbolic links get the tree without them
        stamp = (NEWEST - DAY) * 1_000_000_000
        os.utime(path, ns=(stamp, stamp), follow_symlinks=False)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Write a seeded synthetic home folder for scan benchmarks.")
    parser.add_argument("--size", choices=sorted(TOTAL_FILES), required=True)
    parser.add_argument("--out", required=True, help="folder to create (must be missing or empty)")
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if os.path.exists(args.out) and (not os.path.isdir(args.out) or os.listdir(args.out)):
        sys.exit(f"make_tree.py: {args.out} exists and is not an empty folder")
    os.makedirs(args.out, exist_ok=True)
    started = time.monotonic()
    total = TOTAL_FILES[args.size]
    tree = TreeWriter(os.path.abspath(args.out), random.Random(f"{args.size}:{args.seed}"))

    write_business(tree)
    write_clients(tree, int(total * SHARE_CLIENTS))
    write_projects(tree, int(total * SHARE_PROJECTS))
    write_pruned(tree, int(total * SHARE_PRUNED))
    write_temporary(tree, int(total * SHARE_TEMPORARY))
    write_media(tree, total - tree.files)
    write_links(tree)
    folders = tree.fix_folder_times()

    counts = tree.counts
    print(f"wrote {tree.files} files in {folders} folders to {args.out} ({counts['countable']} countable, "
          f"{counts['pruned']} in pruned folders, {counts['temporary']} temporary) "
          f"in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main(sys.argv[1:])

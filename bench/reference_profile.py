#!/usr/bin/python3
"""COMPARISON SCRIPT, not part of the product: what a user would script today.

Walks a folder with the same prunes as the scan, picks the same data sources by name, and
profiles each the obvious way: openpyxl in full mode for workbooks (the first 210 rows of every
sheet) and the csv module with its sniffer for CSV files, testing every value for numbers, dates
(dateutil), e-mails, phones and invoice numbers. Used only by bench/profile_vs_python.sh to put
the scan's speed in context.

Usage: /usr/bin/python3 bench/reference_profile.py ROOT
"""
import csv
import os
import re
import sys
import warnings

import openpyxl
from dateutil import parser as date_parser

EXCLUDE = {"Box", "Box Sync", "BoxDrive", "Dropbox", "Google Drive", "GoogleDrive", "iCloud Drive", "iCloudDrive",
           "OneDrive", "OneDrive - Business", "OneDrive - Personal", "OneDriveCommercial", ".git", ".venv", ".cache",
           "Program Files", "Program Files (x86)", "tmp", "temp", "venv", "AppData", "Windows", "node_modules",
           "__pycache__"}
WORDS = ("invoice", "billing", "bank", "statement", "deposit", "expense", "card", "outstanding", "receivable", "ar",
         "estimate", "customer")
EMAIL = re.compile(r"[^@\s]+@[^@\s]+\.[^@\s]+")
PHONE = re.compile(r"^\+?[\d\s().-]{7,}$")
INVOICE = re.compile(r"^[A-Z]{0,6}[-_#]?\d{2,}$", re.IGNORECASE)


def data_sources(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders if d not in EXCLUDE and not d.startswith(".")]
        for name in files:
            lower = name.lower()
            if lower.endswith((".csv", ".xlsx")) and (any(w in lower for w in WORDS) or lower.startswith("inv")):
                yield os.path.join(folder, name)


def number_like(text):
    try:
        float(text.replace("$", "").replace(",", "").replace(" ", ""))
        return True
    except ValueError:
        return False


def date_like(text):
    try:
        date_parser.parse(text)
    except (ValueError, OverflowError):
        return False
    return not number_like(text)


def profile_rows(rows):
    counts = {}
    for row in rows[1:]:
        for index, value in enumerate(row):
            text = "" if value is None else str(value).strip()
            if not text:
                continue
            column = counts.setdefault(index, [0, 0, 0, 0, 0, set()])
            column[0] += number_like(text)
            column[1] += date_like(text)
            column[2] += bool(EMAIL.fullmatch(text))
            column[3] += bool(PHONE.match(text))
            column[4] += bool(INVOICE.match(text))
            column[5].add(text)
    return {index: column[:5] + [len(column[5])] for index, column in counts.items()}


def profile(path):
    if path.lower().endswith(".csv"):
        with open(path, newline="", encoding="utf-8", errors="replace") as handle:
            sample = handle.read(8192)
            handle.seek(0)
            try:
                dialect = csv.Sniffer().sniff(sample)
            except csv.Error:
                dialect = csv.excel
            return [profile_rows(list(csv.reader(handle, dialect)))]
    workbook = openpyxl.load_workbook(path)
    try:
        return [profile_rows([list(row) for row in sheet.iter_rows(max_row=210, values_only=True)])
                for sheet in workbook.worksheets]
    finally:
        workbook.close()


def main():
    warnings.simplefilter("ignore")
    profiled = failed = 0
    for path in data_sources(sys.argv[1]):
        try:
            profile(path)
            profiled += 1
        except Exception:  # noqa: BLE001 - a comparison script counts failures and moves on
            failed += 1
    print(f"profiled {profiled}, failed {failed}")


if __name__ == "__main__":
    main()

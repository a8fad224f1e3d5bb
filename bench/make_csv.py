#!/usr/bin/env python3
"""Writes a seeded synthetic invoice export as CSV for timing the CSV reader.

    python3 bench/make_csv.py --out FILE [--megabytes 100] [--seed N]

The same size and seed always give the same file. Rows look like an accounting program's
invoice export: invoice numbers, customer names (some with commas, so quoted), e-mail
addresses, amounts written as $1,234.50 (quoted for their comma), ISO issue dates, US due dates,
phone numbers, a free-text description (now and then with commas, quotes or a line break) and a
status. Lines end with CRLF, as spreadsheet programs write them.
"""

import argparse
import csv
import datetime
import random

FIRST = "Ann Bob Carla Dmitri Elena Farid Grace Hiro Ines Jonas Kofi Lena Marta Nils Olga Pavel Rosa Sven".split()
LAST = "Smith Jones Müller García Rossi Dubois Kowalski Novak Tanaka Silva Okafor Larsen Moreau Brown".split()
COMPANY = "Acme Globex Initech Umbrella Stark Wayne Hooli Vandelay Soylent Tyrell Cyberdyne Wonka".split()
SUFFIX = ["Ltd", "LLC", "Inc.", "GmbH", "& Sons", "Co., Ltd"]
ITEMS = ["Consulting hours", "Website maintenance", "Annual support plan", "Hardware, cables and setup",
         "Design work", "Travel expenses", "Licence renewal", "Training session (2 days)"]
STATUS = ["Paid", "Open", "Overdue", "Draft", "Void"]
HEADER = ["Invoice #", "Customer", "Email", "Amount", "Issue Date", "Due Date", "Phone", "Description", "Status"]


def customer(rng):
    if rng.random() < 0.4:
        return f"{rng.choice(COMPANY)} {rng.choice(SUFFIX)}"
    return f"{rng.choice(LAST)}, {rng.choice(FIRST)}" if rng.random() < 0.3 else f"{rng.choice(FIRST)} {rng.choice(LAST)}"


def email(rng, name):
    local = "".join(ch for ch in name.lower() if ch.isascii() and ch.isalnum())[:12] or "billing"
    return f"{local}{rng.randrange(100)}@{rng.choice(['example.com', 'mail.test', 'corp.example'])}"


def description(rng):
    text = rng.choice(ITEMS)
    roll = rng.random()
    if roll < 0.05:
        text += ' - "rush" order'
    elif roll < 0.07:
        text += "\r\nsee attached timesheet"
    return text


def row(rng, number, start):
    name = customer(rng)
    issued = start + datetime.timedelta(days=rng.randrange(730))
    due = issued + datetime.timedelta(days=rng.choice([14, 30, 45, 60]))
    return [
        f"INV-{number:07d}",
        name,
        email(rng, name),
        f"${rng.randrange(100, 2_500_000) / 100:,.2f}",
        issued.isoformat(),
        due.strftime("%m/%d/%Y"),
        f"+1 ({rng.randrange(200, 999)}) {rng.randrange(200, 999)}-{rng.randrange(10000):04d}",
        description(rng),
        rng.choice(STATUS),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--megabytes", type=float, default=100)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    start = datetime.date(2023, 1, 1)
    limit = int(args.megabytes * 1_000_000)
    with open(args.out, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\r\n")
        writer.writerow(HEADER)
        number = 1
        while out.tell() < limit:
            writer.writerows(row(rng, number + i, start) for i in range(1000))
            number += 1000


if __name__ == "__main__":
    main()

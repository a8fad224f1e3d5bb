#!/usr/bin/python3
"""Comparison script, not part of the program: N standard invoices drawn with ReportLab and DejaVu
Sans, each numbered from a locked counter file like the program's, for bench/invoice_throughput."""
import fcntl, os, sys, time
from reportlab.lib.pagesizes import A4
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

FONTS = "/usr/share/fonts/truetype/dejavu/"
for name, file in [("DejaVu", "DejaVuSans.ttf"), ("DejaVu-B", "DejaVuSans-Bold.ttf"), ("DejaVu-I", "DejaVuSans-Oblique.ttf")]:
    pdfmetrics.registerFont(TTFont(name, FONTS + file))


def next_number(folder):
    counter = os.path.join(folder, ".invoice_counter_seq")
    with open(counter + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        number = int(open(counter).read()) + 1 if os.path.exists(counter) else 1
        tmp = counter + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(number))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, counter)
    return f"INV-{number:05d}"


def draw(path, customer, number, amount):
    h = A4[1]
    c = canvas.Canvas(path, pagesize=A4)
    c.setFont("DejaVu-B", 10); c.setFillColorRGB(26 / 255, 26 / 255, 46 / 255)
    c.drawString(10 * mm, h - 14 * mm, "Oskel Automation")
    c.setStrokeColorRGB(212 / 255, 168 / 255, 67 / 255); c.setLineWidth(0.8 * mm)
    c.line(10 * mm, h - 15 * mm, 200 * mm, h - 15 * mm)
    c.setFillColorRGB(0, 0, 0)
    c.setFont("DejaVu-B", 16); c.drawString(10 * mm, h - 27 * mm, "INVOICE")
    c.setFont("DejaVu", 10)
    c.drawString(10 * mm, h - 37 * mm, f"Invoice #: {number}")
    c.drawString(10 * mm, h - 43 * mm, "Date: 2024-05-01")
    c.setFont("DejaVu-B", 11); c.drawString(10 * mm, h - 55 * mm, "Bill To:")
    c.setFont("DejaVu", 10); c.drawString(10 * mm, h - 63 * mm, customer)
    c.setFillColorRGB(26 / 255, 26 / 255, 46 / 255)
    c.rect(10 * mm, h - 82 * mm, 190 * mm, 8 * mm, fill=1)
    c.setFillColorRGB(245 / 255, 245 / 255, 240 / 255); c.setFont("DejaVu-B", 10)
    for x, title in [(11, "Description"), (131, "Qty"), (161, "Amount")]:
        c.drawString(x * mm, h - 79 * mm, title)
    c.setFillColorRGB(26 / 255, 26 / 255, 46 / 255); c.setFont("DejaVu", 10)
    c.rect(10 * mm, h - 90 * mm, 190 * mm, 8 * mm)
    c.drawString(11 * mm, h - 87 * mm, "Monthly services")
    c.drawCentredString(145 * mm, h - 87 * mm, "1")
    c.drawRightString(199 * mm, h - 87 * mm, f"${amount:,.2f}")
    c.setFont("DejaVu-B", 12)
    c.drawRightString(159 * mm, h - 100 * mm, "Total Due:")
    c.drawRightString(199 * mm, h - 100 * mm, f"${amount:,.2f}")
    c.setFont("DejaVu-I", 8); c.setFillColorRGB(107 / 255, 107 / 255, 138 / 255)
    c.drawCentredString(105 * mm, 10 * mm, "Page 1/1")
    c.save()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    folder = sys.argv[2] if len(sys.argv) > 2 else "/tmp/reportlab_bench_invoices"
    os.makedirs(folder, exist_ok=True)
    start = time.perf_counter()
    for i in range(count):
        number = next_number(folder)
        draw(os.path.join(folder, f"invoice_Customer_{i}_{number}.pdf"), f"Customer {i}", number, 100 + i + 0.25)
    seconds = time.perf_counter() - start
    print(f"{count} invoices in {seconds:.2f} s ({1000 * seconds / count:.1f} ms each)")


main()

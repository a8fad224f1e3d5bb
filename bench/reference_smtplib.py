"""COMPARISON SCRIPT, not part of the product: the same batch sent the way a Python user would,
with smtplib over one STARTTLS connection and the email package's MIME classes, message for message
the shape the dispatcher sends (multipart/mixed, a base64 UTF-8 HTML part, the PDF as a base64
application/pdf attachment). The server's certificate authority comes from SSL_CERT_FILE.

Usage: reference_smtplib.py HOST PORT PDF COUNT
"""
import os
import smtplib
import ssl
import sys
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formatdate, make_msgid


def message(sender, number, recipient, pdf):
    msg = MIMEMultipart("mixed")
    msg["From"] = sender
    msg["To"] = recipient
    msg["Subject"] = "Invoice %s from Oskel Automation" % number
    msg["Date"] = formatdate(localtime=False)
    msg["Message-ID"] = make_msgid()
    body = ("<p>Dear customer,</p><p>please find invoice %s attached. Amount due: $1,234.50.</p>"
            "<p>Thank you.</p>" % number)
    msg.attach(MIMEText(body, "html", "utf-8"))
    with open(pdf, "rb") as f:
        part = MIMEApplication(f.read(), _subtype="pdf")
    part.add_header("Content-Disposition", "attachment", filename=os.path.basename(pdf))
    msg.attach(part)
    return msg


def main():
    host, port, pdf, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    sender = "Billing <billing@example.test>"
    start = time.monotonic()
    sent = 0
    with smtplib.SMTP(host, port, timeout=30) as smtp:
        smtp.starttls(context=ssl.create_default_context())
        smtp.login("alice", "s3cret")
        for i in range(count):
            recipient = "customer%d@example.test" % i
            msg = message(sender, "INV-%d" % (1000 + i), recipient, pdf)
            smtp.sendmail("billing@example.test", [recipient], msg.as_string())
            sent += 1
    took = time.monotonic() - start
    print("%d of %d sent in %.3f s: %.3f ms per message" % (sent, count, took, 1000 * took / count))


if __name__ == "__main__":
    main()

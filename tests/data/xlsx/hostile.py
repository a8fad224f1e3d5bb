"""Writes the hostile workbooks the reader tests meet, described by JSON jobs on standard input.

Each job names its "kind" and "path"; the sizes come with the job, so a test writes a workbook
only as large as the fault it shows needs. Members are deflated and streamed, so a part of
hundreds of megabytes costs a few megabytes of file and no memory here.
"""

import json
import sys
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE = "http://schemas.openxmlformats.org/package/2006/relationships"
CHUNK = 1 << 20


def content_types(shared_strings):
    override = ('<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>' if shared_strings else "")
    return ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' + override + "</Types>")


def repeat(text, size):
    """A member writer of `text` over and over, `size` bytes rounded down to whole copies."""
    unit = text.encode()
    block = unit * (CHUNK // len(unit))

    def write(out):
        left = size - size % len(unit)
        while left > 0:
            out.write(block[:min(left, len(block))])
            left -= len(block)
    return write


def parts_of(*pieces):
    """A member writer of texts and member writers, one after the other."""
    def write(out):
        for piece in pieces:
            if callable(piece):
                piece(out)
            else:
                out.write(piece.encode())
    return write


def save(path, sheets, members, shared_strings=None):
    """`sheets`: (title, part under xl/) in workbook order, a part named as often as it is listed."""
    entries = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (title, i + 1, i + 1)
                      for i, (title, _) in enumerate(sheets))
    rels = "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="%s"/>' % (i + 1, REL, part)
                   for i, (_, part) in enumerate(sheets))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types(shared_strings is not None))
        z.writestr("_rels/.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
                   'Target="xl/workbook.xml"/></Relationships>' % (PACKAGE, REL))
        z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>'
                   % (MAIN, REL, entries))
        z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="%s">%s</Relationships>' % (PACKAGE, rels))
        if shared_strings is not None:
            members = dict(members, **{"xl/sharedStrings.xml": shared_strings})
        for name, data in members.items():
            if callable(data):
                with z.open(name, "w", force_zip64=True) as out:
                    data(out)
            else:
                z.writestr(name, data)


def worksheet(rows, after=""):
    return parts_of('<worksheet xmlns="%s" xmlns:r="%s"><sheetData>' % (MAIN, REL), rows, "</sheetData>", after,
                    "</worksheet>")


def relationships(entries):
    return '<Relationships xmlns="%s">%s</Relationships>' % (PACKAGE, "".join(
        '<Relationship Id="%s" Type="%s/%s" Target="%s"%s/>' % entry for entry in entries))


def shared_part(job):
    """Many sheets naming one worksheet part, whose first row reaches column `last`."""
    rows = ('<row r="1"><c r="A1" t="inlineStr"><is><t>Invoice</t></is></c><c r="%s1"><v>1</v></c></row>'
            '<row r="2"><c r="A2"><v>5</v></c></row>' % job["last"])
    save(job["path"], [("S%d" % i, "worksheets/sheet1.xml") for i in range(job["sheets"])],
         {"xl/worksheets/sheet1.xml": worksheet(rows)})


def column_name(number):
    name = ""
    while number:
        number, rest = divmod(number - 1, 26)
        name = chr(65 + rest) + name
    return name


def long_shared_string(job):
    """A header of `cells` cells (default 1) that are all one long shared string, `text` repeated
    to `size` bytes, on every sheet; with "one_part" all the sheets name the same part."""
    strings = parts_of('<sst xmlns="%s"><si><t>' % MAIN, repeat(job["text"], job["size"]),
                       "</t></si><si><t>x</t></si></sst>")
    cells = job.get("cells", 1)
    header = "".join('<c r="%s1" t="s"><v>0</v></c>' % column_name(i + 1) for i in range(cells))
    rows = ('<row r="1">%s<c r="%s1" t="s"><v>1</v></c></row><row r="2"><c r="A2"><v>1</v></c></row>'
            % (header, column_name(cells + 1)))
    one_part = job.get("one_part", False)
    sheets = [("S%d" % i, "worksheets/sheet%d.xml" % (0 if one_part else i)) for i in range(job["sheets"])]
    save(job["path"], sheets, {"xl/" + part: worksheet(rows) for _, part in sheets}, strings)


def markup(job):
    """A small sheet followed by a comment, a processing instruction, an attribute value or a
    reference of the sizes asked (0 for none)."""
    after = []
    if job.get("comment"):
        after += ["<!--", repeat("x", job["comment"]), "-->"]
    if job.get("processing"):
        after += ["<?note ", repeat("x", job["processing"]), "?>"]
    if job.get("attribute"):
        after += ['<extLst a="', repeat("x", job["attribute"]), '"/>']
    if job.get("reference"):
        after += ["<extLst>&", repeat("x", job["reference"]), ";</extLst>"]
    rows = '<row r="1"><c r="A1" t="inlineStr"><is><t>Amount</t></is></c></row><row r="2"><c r="A2"><v>1</v></c></row>'
    save(job["path"], [("Data", "worksheets/sheet1.xml")],
         {"xl/worksheets/sheet1.xml": worksheet(rows, parts_of(*after))})


def hyperlinks(job):
    """`count` hyperlinks over the first rows, each with its own relationship."""
    count = job["count"]
    links = "".join('<hyperlink ref="B%d" r:id="rId%d"/>' % (i % 200 + 1, i + 1) for i in range(count))
    rels = relationships(("rId%d" % (i + 1), REL, "hyperlink", "https://example.com/%d" % i,
                          ' TargetMode="External"') for i in range(count))
    rows = '<row r="1"><c r="A1" t="inlineStr"><is><t>Customer</t></is></c></row>'
    save(job["path"], [("Links", "worksheets/sheet1.xml")],
         {"xl/worksheets/sheet1.xml": worksheet(rows, "<hyperlinks>%s</hyperlinks>" % links),
          "xl/worksheets/_rels/sheet1.xml.rels": rels})


def comments(job):
    """One comments part of `count` comments, named `names` times by each of `sheets` sheets."""
    entries = "".join('<comment ref="C%d" authorId="0"><text><t>c</t></text></comment>' % (i % 500 + 1)
                      for i in range(job["count"]))
    part = '<comments xmlns="%s"><authors><author>a</author></authors><commentList>%s</commentList></comments>' % (
        MAIN, entries)
    rels = relationships(("rId%d" % (i + 1), REL, "comments", "../comments1.xml", "") for i in range(job["names"]))
    rows = '<row r="1"><c r="A1" t="inlineStr"><is><t>Customer</t></is></c></row>'
    members = {"xl/comments1.xml": part}
    sheets = []
    for i in range(job["sheets"]):
        sheets.append(("S%d" % i, "worksheets/sheet%d.xml" % i))
        members["xl/worksheets/sheet%d.xml" % i] = worksheet(rows)
        members["xl/worksheets/_rels/sheet%d.xml.rels" % i] = rels
    save(job["path"], sheets, members)


def long_texts(job):
    """A sheet named `title` whose header cells are a shared and an inline string of `text` repeated
    to `size` bytes."""
    strings = parts_of('<sst xmlns="%s"><si><t>' % MAIN, repeat(job["text"], job["size"]), "</t></si></sst>")
    rows = parts_of('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>',
                    repeat(job["text"], job["size"]), "</t></is></c></row>", '<row r="2"><c r="A2"><v>1</v></c></row>')
    save(job["path"], [(job["title"], "worksheets/sheet1.xml")], {"xl/worksheets/sheet1.xml": worksheet(rows)},
         strings)


KINDS = {"shared_part": shared_part, "long_shared_string": long_shared_string, "markup": markup,
         "hyperlinks": hyperlinks, "comments": comments, "long_texts": long_texts}

for job in json.load(sys.stdin):
    KINDS[job["kind"]](job)

#!/usr/bin/python3
"""Writes the XLSX fixtures of tests/probe/readers/xlsx_test.cpp into this folder.

openpyxl builds the ordinary workbooks; the cases no writer produces on request (shared
formulas, inline strings, rows and cells without positions, hostile parts) are written as XML
by hand. Run it again after changing a case; the outputs are checked in.
"""
import datetime
import os
import re
import zipfile

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.utils.datetime import CALENDAR_MAC_1904
from openpyxl.worksheet.table import Table

HERE = os.path.dirname(os.path.abspath(__file__))
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
SHEET_TYPE = REL + "/worksheet"


FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def out(name):
    return os.path.join(HERE, name)


def write_members(name, members):
    """Writes a zip with fixed member times, so that running this again changes nothing."""
    with zipfile.ZipFile(out(name), "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in members:
            archive.writestr(zipfile.ZipInfo(member, FIXED_TIME), data, zipfile.ZIP_DEFLATED)


def save(wb, name):
    """openpyxl stamps the save time into the package; keep the fixture the same from run to run."""
    wb.properties.created = wb.properties.modified = datetime.datetime(2024, 1, 1)
    wb.save(out(name))
    with zipfile.ZipFile(out(name)) as archive:
        members = [(info.filename, archive.read(info.filename)) for info in archive.infolist()]
    stamp = re.compile(rb"(<dcterms:modified[^>]*>)[^<]*(</dcterms:modified>)")
    members = [(m, stamp.sub(rb"\g<1>2024-01-01T00:00:00Z\g<2>", d) if m == "docProps/core.xml" else d)
               for m, d in members]
    write_members(name, members)


def features():
    """Values of every kind, merged cells, a comment and a formatted empty cell."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Invoice #", "Customer", "Amount", "Due Date", "Paid", "Note"])
    ws.append(["INV-001", "Acme", 1200.5, datetime.datetime(2024, 3, 1), True, "#DIV/0!"])
    ws.append(["INV-002", "Globex", 1e-05, datetime.datetime(2024, 3, 2, 13, 45, 30, 250000), False, None])
    ws.append(["INV-003", " padded ", -7, datetime.date(1900, 2, 28), None, "=SUM(C2:C3)"])
    ws.append(["INV-004", "Ünïcode ✓", 12345678901234567890, datetime.time(6, 30), None, '=IF(C2>0,"yes","no")'])
    ws["A6"] = "Time only"
    ws["B6"] = datetime.timedelta(hours=30, minutes=15)
    serials = [0, 0.5, 1, 59, 60, 61, 59.75, -1, 2958465, 2958466, 45000.999999]
    for column, serial in enumerate(serials, start=1):
        cell = ws.cell(row=8, column=column, value=serial)
        cell.number_format = "yyyy-mm-dd hh:mm:ss"
    formats = ["mm-dd-yy", "h:mm", "[h]:mm:ss", '"Date:" 0.00', "[Red]0.00", "d/m/yyyy", "0.00%", r"\d0", "[mm]:ss"]
    for column, number_format in enumerate(formats, start=1):
        cell = ws.cell(row=9, column=column, value=45123.625)
        cell.number_format = number_format
    ws.merge_cells("A11:C12")
    ws["A11"] = "Merged"
    ws["M14"].number_format = "0.00"  # formatted, never filled: still a cell
    ws["D20"].comment = Comment("checked", "auditor")
    save(wb, "features.xlsx")


def sheet_states():
    """Visible, hidden, very hidden and empty sheets around a chart sheet."""
    wb = openpyxl.Workbook()
    visible = wb.active
    visible.title = "Visible"
    visible.append(["Name", "Total"])
    visible.append(["a", 1])
    visible.append(["b", 2])
    hidden = wb.create_sheet("Hidden")
    hidden["A1"] = "secret"
    hidden.sheet_state = "hidden"
    very = wb.create_sheet("VeryHidden")
    very["B2"] = 3
    very.sheet_state = "veryHidden"
    chart_sheet = wb.create_chartsheet("Chart")
    chart = BarChart()
    chart.add_data(Reference(visible, min_col=2, min_row=1, max_row=3), titles_from_data=True)
    chart_sheet.add_chart(chart)
    wb.create_sheet("Empty")
    save(wb, "sheet_states.xlsx")


def tables():
    """A defined table on one sheet, an auto-filter on another, both on a third."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "WithTable"
    for row in [["Invoice", "Amount"], ["A-1", 10], ["A-2", 20]]:
        ws.append(row)
    ws.add_table(Table(displayName="Invoices", ref="A1:B3"))
    filtered = wb.create_sheet("WithFilter")
    for row in [["Status", "Count"], ["open", 1], ["paid", 2]]:
        filtered.append(row)
    filtered.auto_filter.ref = "A1:B3"
    both = wb.create_sheet("Both")
    for row in [["K", "V"], ["x", 1]]:
        both.append(row)
    both.add_table(Table(displayName="Pairs", ref="A1:B2"))
    both.auto_filter.ref = "D1:D4"
    wb.create_sheet("Neither")
    save(wb, "tables.xlsx")


def date1904():
    """The Macintosh date system: serial 0 is 1904-01-01 and there is no 1900 leap-day shift."""
    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    for column, serial in enumerate([0, 1, 59, 60, 61, 1462.5, -1], start=1):
        cell = ws.cell(row=1, column=column, value=serial)
        cell.number_format = "yyyy-mm-dd h:mm"
    ws["A2"] = datetime.datetime(2024, 2, 29, 12, 0)
    save(wb, "date1904.xlsx")


def thousand_rows():
    """Headers and 999 data rows: more than the rows a profile keeps."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Ledger"
    ws.append(["Invoice #", "Customer", "Amount", "Due Date"])
    start = datetime.datetime(2024, 1, 1)
    for n in range(1, 1000):
        ws.append([f"INV-{n:04d}", f"Customer {n % 37}", round(n * 12.25, 2), start + datetime.timedelta(days=n)])
    ws.cell(row=1000, column=7, value="last")  # the far corner appears only at the end
    save(wb, "rows1000.xlsx")


# ---- hand-written packages ----

def write_package(name, sheets, shared_strings=None, styles=None, workbook_pr="", extra_parts=None,
                  sheet_rels=None):
    """sheets: list of (title, sheet xml body or full xml, state)."""
    content_types = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
        '<Default Extension="xml" ContentType="application/xml"/>',
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>',
    ]
    workbook_sheets, workbook_rels = [], []
    for index, (title, _, state) in enumerate(sheets, start=1):
        state_attr = f' state="{state}"' if state else ""
        workbook_sheets.append(f'<sheet name="{title}" sheetId="{index}"{state_attr} r:id="rId{index}"/>')
        workbook_rels.append(f'<Relationship Id="rId{index}" Type="{SHEET_TYPE}" Target="worksheets/sheet{index}.xml"/>')
        content_types.append(f'<Override PartName="/xl/worksheets/sheet{index}.xml" '
                             'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>')
    if shared_strings is not None:
        content_types.append('<Override PartName="/xl/sharedStrings.xml" '
                             'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>')
        workbook_rels.append(f'<Relationship Id="rIdS" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>')
    content_types.append("</Types>")
    parts = {
        "[Content_Types].xml": "".join(content_types),
        "_rels/.rels": f'<Relationships xmlns="{PKG_REL}"><Relationship Id="rId1" '
                       f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}">{workbook_pr}'
                           f'<sheets>{"".join(workbook_sheets)}</sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG_REL}">{"".join(workbook_rels)}</Relationships>',
    }
    for index, (_, xml, _) in enumerate(sheets, start=1):
        if not xml.startswith("<?xml") and not xml.startswith("<worksheet"):
            xml = f'<worksheet xmlns="{MAIN}" xmlns:r="{REL}">{xml}</worksheet>'
        parts[f"xl/worksheets/sheet{index}.xml"] = xml
    if shared_strings is not None:
        parts["xl/sharedStrings.xml"] = f'<sst xmlns="{MAIN}">{"".join(shared_strings)}</sst>'
    if styles is not None:
        parts["xl/styles.xml"] = styles
    for part, xml in (sheet_rels or {}).items():
        parts[part] = xml
    parts.update(extra_parts or {})
    write_members(name, list(parts.items()))


HANDMADE_STYLES = (
    f'<styleSheet xmlns="{MAIN}">'
    '<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd"/>'
    '<numFmt numFmtId="14" formatCode="0.00"/></numFmts>'  # a custom code that overrides a built-in id
    '<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/><xf numFmtId="46"/>'
    '<xf numFmtId="22"/></cellXfs></styleSheet>'
)


def handmade():
    """What writers do beyond openpyxl's own output."""
    shared = [
        "<si><t>plain</t></si>",
        '<si><r><rPr><b/></rPr><t>rich </t></r><r><t xml:space="preserve">text</t></r></si>',
        '<si><t>lead</t><r><t>+run</t></r><rPh sb="0" eb="4"><t>phonetic</t></rPh></si>',
        "<si><t>escaped_x005F_x000D_</t></si>",
        "<si/>",
    ]
    data = (
        '<dimension ref="A1:B2"/>'  # stale: the cells reach further
        "<sheetData>"
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
        '<c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c><c r="F1" t="s"><v>-1</v></c></row>'
        # cells without r follow the previous cell; a row without r follows the previous row
        '<row r="2"><c t="inlineStr"><is><t>inline</t></is></c><c t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>'
        '<c r="E2"><v>100.0</v></c><c><v>1E2</v></c><c><v>007</v></c><c><v> 42 </v></c><c><v>-0.0</v></c></row>'
        '<row><c r="A3"><v>1</v></c><c r="B3"><f>A3*2</f><v>2</v></c>'
        '<c r="C3"><f t="shared" ref="C3:C6" si="0">A3+$B$3+B$3+$A3+SUM(A3:B3)+Sheet2!A3+Name1</f><v>0</v></c>'
        '<c r="D3" t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c r="E3" t="e"><v>#N/A</v></c>'
        '<c r="F3" t="b"><v>0</v></c><c r="G3" t="d"><v>2024-02-29T10:11:12.5</v></c></row>'
        '<row r="4"><c r="C4"><f t="shared" si="0"/><v>0</v></c><c r="D4" s="1"><v>45351</v></c>'
        '<c r="E4" s="2"><v>45351</v></c><c r="F4" s="3"><v>1.5</v></c><c r="G4" s="4"><v>60.25</v></c>'
        '<c r="H4" t="d"><v>2024-02-29</v></c><c r="I4" t="d"><v>10:11</v></c></row>'
        '<row r="5"><c r="C5"><f t="shared" si="0">ignored</f></c><c r="D5"><f t="array" ref="D5">SUM(A1:A2*B1:B2)</f></c></row>'
        '<row r="6"><c r="C6"><f t="shared" si="0"/></c>'
        # out of order and duplicated: the last record of a cell wins, even an empty one
        '<c r="E6"><v>5</v></c><c r="B6"><v>2</v></c><c r="E6" t="inlineStr"><is><t>five</t></is></c>'
        '<c r="A6"><v>9</v></c><c r="A6" s="1"/></row>'
        '<row r="7"/>'  # a row without cells adds nothing
        '<row r="8"><c r="J8" s="2"/></row>'
        "</sheetData>"
        '<mergeCells count="1"><mergeCell ref="A9:B10"/></mergeCells>'
        '<hyperlinks><hyperlink ref="L12" r:id="rIdLink"/></hyperlinks>'
    )
    merged_over_values = (
        "<sheetData>"
        '<row r="1"><c r="A1" t="inlineStr"><is><t>top</t></is></c><c r="B1"><v>2</v></c><c r="C1"><v>3</v></c></row>'
        '<row r="2"><c r="A2"><v>4</v></c><c r="B2"><v>5</v></c></row>'
        "</sheetData>"
        '<mergeCells count="2"><mergeCell ref="A1:B2"/><mergeCell ref="E5"/></mergeCells>'
        # a link on a merged cell goes to the top-left cell; one over a range fills its empty cells
        '<hyperlinks><hyperlink ref="B2" location="Cells!A1"/><hyperlink ref="C1:D2" location="\'Cells\'!B1"/>'
        "</hyperlinks>"
    )
    sheet_rels = {
        "xl/worksheets/_rels/sheet1.xml.rels": f'<Relationships xmlns="{PKG_REL}">'
        f'<Relationship Id="rIdLink" Type="{REL}/hyperlink" Target="https://example.com" TargetMode="External"/>'
        "</Relationships>",
    }
    write_package("handmade.xlsx", [("Cells", data, None), ("Merged", merged_over_values, None)],
                  shared_strings=shared, styles=HANDMADE_STYLES, sheet_rels=sheet_rels)


def later_rows():
    """Rows past a small row limit (the tests read it keeping 3 rows): out of order, pointing back
    into the kept rows, holding markup that looks like rows, under a prefix."""
    out_of_order = (
        "<sheetData>"
        '<row r="1"><c r="A1" t="inlineStr"><is><t>head</t></is></c></row>'
        '<row r="5"><c r="A5"><v>5</v></c><c r="C5"><v>6</v></c></row>'
        '<row r="2"><c r="B2"><v>2</v></c></row>'  # a kept row after a later one
        "<row><c><v>3</v></c><c><v>4</v></c></row>"  # follows row 2: row 3, kept
        '<row><c r="D4"/></row>'
        '<row r="6"/>'
        # openpyxl takes every child of a row for a cell, an extension list too
        '<row r="7"><extLst><ext uri="urn:x"><c r="ZZ1"/></ext></extLst><c r="B7"><v>1</v></c></row>'
        '<row r="8"><c r="A8" t="inlineStr"><is><t><![CDATA[</c></row><row r="1">]]></t></is></c>'
        '<!-- <row r="2"><c r="Z2"/></row> --><?pi <row r="3">?><c r="E8"><v>1</v></c></row>'
        '<row r="9" spans="1:3"><c r="A9"><v>1</v></c><c r="AB9" s="0" t="n"><v>2</v></c></row>'
        '<row r="10" xmlns:y="urn:y"><c r="G10"/></row>'
        "</sheetData>"
    )
    points_back = (
        "<sheetData>"
        '<row r="1"><c r="A1"><v>1</v></c></row>'
        '<row r="10"><c r="B10"><v>10</v></c><c r="C2"><v>2</v></c></row>'  # a kept cell in a later row
        "</sheetData>"
    )
    entity_reference = (
        "<sheetData>"
        '<row r="1"><c r="A1"><v>1</v></c></row>'
        '<row r="6"><c r="H&#54;"><v>6</v></c></row>'
        "</sheetData>"
    )
    prefixed_sheet = (
        f'<x:worksheet xmlns:x="{MAIN}"><x:sheetData>'
        '<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row>'
        '<x:row r="4"><x:c r="F4"><x:v>1</x:v></x:c></x:row>'
        '<x:row><x:c><x:v>1</x:v></x:c><x:c/></x:row>'
        "</x:sheetData></x:worksheet>"
    )
    write_package("later_rows.xlsx", [("OutOfOrder", out_of_order, None), ("PointsBack", points_back, None),
                                      ("EntityReference", entity_reference, None),
                                      ("Prefixed", prefixed_sheet, None)])


def titles():
    """Titles that clash when case is ignored: openpyxl numbers the later ones."""
    sheet = '<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'
    write_package("titles.xlsx", [(title, sheet, None) for title in ["Data", "data", "DATA1", "Ünï", "ünï"]])


def prefixed():
    """A writer that puts the SpreadsheetML namespace behind a prefix."""
    sheet = (
        f'<x:worksheet xmlns:x="{MAIN}"><x:sheetData><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>prefixed'
        '</x:t></x:is></x:c><x:c r="B1"><x:v>2</x:v></x:c></x:row></x:sheetData></x:worksheet>'
    )
    write_package("prefixed.xlsx", [("Prefixed", sheet, None)])


# ---- hostile and broken packages ----

def hostile():
    # An entity bomb: refused at the document type, before any entity is declared.
    bomb = ['<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaa">']
    bomb += [f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(9)]
    bomb.append(f']><worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&j;</t></is>'
                "</c></row></sheetData></worksheet>")
    write_package("dtd_bomb.xlsx", [("Bomb", "".join(bomb), None)])

    deep = f'<worksheet xmlns="{MAIN}"><sheetData>' + "<row>" * 100000 + "</row>" * 100000 + "</sheetData></worksheet>"
    write_package("deep_nesting.xlsx", [("Deep", deep, None)])

    # 70 MB of blanks inside the style sheet: inflates past the bound for small parts.
    blanks = f'<styleSheet xmlns="{MAIN}">' + " " * (70 << 20) + "</styleSheet>"
    write_package("zip_bomb.xlsx", [("Sheet1", "<sheetData/>", None)], styles=blanks)

    write_package("beyond_xfd.xlsx", [("Wide", '<sheetData><row r="1"><c r="ZZZZZZZZZ1"><v>1</v></c></row></sheetData>', None)])
    write_package("bad_xml.xlsx", [("Broken", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></row></sheetData>", None)])

    write_members("no_workbook.xlsx", [("[Content_Types].xml",
                                        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')])

    with open(out("features.xlsx"), "rb") as source:
        data = source.read()
    with open(out("truncated.xlsx"), "wb") as target:
        target.write(data[: len(data) // 2])

    with open(out("encrypted.xlsx"), "wb") as target:
        target.write(bytes.fromhex("D0CF11E0A1B11AE1") + bytes(504))


if __name__ == "__main__":
    features()
    sheet_states()
    tables()
    date1904()
    thousand_rows()
    handmade()
    later_rows()
    titles()
    prefixed()
    hostile()

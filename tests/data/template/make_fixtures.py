#!/usr/bin/python3
"""Writes the Word fixtures of the template tests and expected.json, the results that python-docx
and Python's re give for them (the reference behaviour of placeholder analysis).

Run once with Debian's python3 and python3-docx, from any folder:
    /usr/bin/python3 tests/data/template/make_fixtures.py
"""
import json
import os
import re
import zipfile

import docx
from docx.oxml import OxmlElement, parse_xml
from docx.oxml.ns import qn, nsdecls

HERE = os.path.dirname(os.path.abspath(__file__))
PATTERNS = [r"\{\{(\s*[A-Z_]+?\s*)\}\}", r"\{(\s*[A-Z_]+?\s*)\}", r"\[(\s*[A-Z_]+?\s*)\]"]
W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

# Text markers replaced in the saved document.xml by markup that python-docx cannot write itself.
MARKUP = {
    "@@COMMENT@@": "<!-- note -->",
    "@@PI@@": "<?editor keep?>",
    "@@CDATA_OPEN@@": "<![CDATA[",
    "@@CDATA_CLOSE@@": "]]>",
}


def reference(path):
    """Placeholder analysis as the reference implementation does it."""
    try:
        document = docx.Document(path)
    except Exception as exc:  # the reference reports any failure to open as a warning
        return {"warning": f"Could not open DOCX: {exc}"}
    seen, found = set(), []

    def scan(text, with_context):
        for pattern in PATTERNS:
            for match in re.finditer(pattern, text):
                name = match.group(1).strip()
                if name in seen:
                    continue
                seen.add(name)
                context = text[max(0, match.start() - 40): match.end() + 40] if with_context else None
                found.append([name, context])

    try:
        for paragraph in document.paragraphs:
            scan(paragraph.text, True)
        for table in document.tables:
            for row in table.rows:
                for cell in row.cells:
                    scan(cell.text, False)
    except Exception as exc:
        return {"raises": type(exc).__name__}
    return {"placeholders": found}


def path(name):
    return os.path.join(HERE, name)


def rewrite_member(name, member, change):
    with zipfile.ZipFile(path(name)) as source:
        items = [(info, source.read(info.filename)) for info in source.infolist()]
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in items:
            if info.filename == member:
                data = change(data.decode("utf-8")).encode("utf-8")
            target.writestr(info, data)


def add_markup(name):
    def change(xml):
        for marker, markup in MARKUP.items():
            xml = xml.replace(marker, markup)
        return xml
    rewrite_member(name, "word/document.xml", change)


def append_to_body(document, xml):
    document.element.body.sectPr.addprevious(parse_xml(xml))


def add_hyperlink_paragraph(document):
    paragraph = document.add_paragraph("See ")
    link = OxmlElement("w:hyperlink")
    link.set(qn("w:anchor"), "terms")
    run = OxmlElement("w:r")
    text = OxmlElement("w:t")
    text.text = "{{LINK_ONLY}}"
    run.append(text)
    link.append(run)
    paragraph._p.append(link)


def write_letter():
    document = docx.Document()
    document.sections[0].header.paragraphs[0].text = "{{HEADER_ONLY}}"
    document.add_paragraph("Dear {{CUSTOMER_NAME}}, your invoice {INVOICE_NO} is due [DUE_DATE].")
    document.add_paragraph("Line items and taxes are listed on the following page. {{ TOTAL }} is payable "
                           "within thirty days of the invoice date.")
    document.add_paragraph("Reminder for {{CUSTOMER_NAME}}: nothing new here.")
    # Placeholders split over runs, with a tab, a break and a carriage return as white space.
    paragraph = document.add_paragraph("Amount {{AMO")
    paragraph.add_run("UNT}} and tax {{").bold = True
    run = paragraph.add_run("\tTAX\n}}, code [")
    run._r.append(OxmlElement("w:cr"))
    paragraph.add_run("ZIP ] and {{")
    paragraph.add_run("   ")  # a run of spaces only
    paragraph.add_run("SPACED}}")
    document.add_paragraph("{{INVOICE_2}}, {{ customer_name }}, {{Total}}, {A-B} and {{ TWO WORDS }} are no placeholders.")
    add_hyperlink_paragraph(document)
    # A w:t's text ends at a comment or processing instruction; CDATA is part of it.
    paragraph = document.add_paragraph("Cut {{CUT@@COMMENT@@OFF}} ")
    paragraph.add_run("and {{PI@@PI@@CUT}} ")
    paragraph.add_run("but {{CD@@CDATA_OPEN@@ATA}}@@CDATA_CLOSE@@.")
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "{{TABLE_ONLY}}"
    table.cell(0, 0).add_table(rows=1, cols=1).cell(0, 0).text = "{{NESTED}}"
    table.cell(0, 1).text = "[DUE_DATE]"
    table.cell(1, 0).text = "{PO_NUMBER}"
    table.cell(1, 1).text = "{{"
    table.cell(1, 1).add_paragraph("MULTI_LINE}}")
    document.add_paragraph("Purchase order {PO_NUMBER} applies to this invoice.")
    document.save(path("letter.docx"))
    add_markup("letter.docx")


GRID_TABLE = f"""<w:tbl {nsdecls('w')}>
  <w:tblPr/>
  <w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>
  <w:tr>
    <w:tc><w:p><w:r><w:t>{{{{SHORT_A}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:p><w:r><w:t>{{{{SHORT_B}}}}</w:t></w:r></w:p></w:tc>
  </w:tr>
  <w:tr>
    <w:tc><w:tcPr><w:gridSpan w:val=" +2 "/></w:tcPr><w:p><w:r><w:t>{{{{PLUS_SPAN}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:tcPr><w:gridSpan w:val="0"/></w:tcPr><w:p><w:r><w:t>{{{{ZERO_SPAN}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:p><w:r><w:t>{{{{AFTER_ZERO}}}}</w:t></w:r></w:p></w:tc>
  </w:tr>
  <w:tr>
    <w:tc><w:tcPr><w:gridSpan w:val="\u0661"/></w:tcPr><w:p><w:r><w:t>{{{{ARABIC_SPAN}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:p><w:r><w:t>{{{{LAST_A}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:p><w:r><w:t>{{{{LAST_B}}}}</w:t></w:r></w:p></w:tc>
  </w:tr>
  <w:tr>
    <w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p><w:r><w:t>{{{{CONTINUED}}}}</w:t></w:r></w:p></w:tc>
  </w:tr>
</w:tbl>"""

# One grid column and one row: the second cell is never handed out.
NARROW_TABLE = f"""<w:tbl {nsdecls('w')}>
  <w:tblPr/>
  <w:tblGrid><w:gridCol/></w:tblGrid>
  <w:tr>
    <w:tc><w:p><w:r><w:t>{{{{SEEN_CELL}}}}</w:t></w:r></w:p></w:tc>
    <w:tc><w:p><w:r><w:t>{{{{UNSEEN_CELL}}}}</w:t></w:r></w:p></w:tc>
  </w:tr>
</w:tbl>"""

# No rows, so its missing grid is never needed.
EMPTY_TABLE = f"<w:tbl {nsdecls('w')}><w:tblPr/></w:tbl>"


def write_grids():
    document = docx.Document()
    table = document.add_table(rows=4, cols=3)
    table.cell(0, 0).merge(table.cell(0, 1)).text = "{{SPAN_AB}}"
    table.cell(0, 2).text = "{{ROW_ZERO_C}}"
    table.cell(1, 0).text = "{{ROW_ONE_A}}"
    table.cell(1, 1).merge(table.cell(1, 2)).text = "{{SPAN_BC}}"
    table.cell(2, 0).merge(table.cell(3, 0)).text = "{{V_TOP}}"
    table.cell(2, 1).text = "{{ROW_TWO_B}}"
    table.cell(2, 2).text = "{{ROW_TWO_C}}"
    table.cell(3, 1).text = "{{ROW_THREE_B}}"
    table.cell(3, 2).text = "{{ROW_THREE_C}}"
    append_to_body(document, GRID_TABLE)
    append_to_body(document, NARROW_TABLE)
    append_to_body(document, EMPTY_TABLE)
    document.save(path("grids.docx"))


def write_failing_tables():
    document = docx.Document()
    document.add_paragraph("{{BEFORE_TABLE}}")
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0)._tc.get_or_add_tcPr().append(OxmlElement("w:vMerge"))
    document.save(path("merge_without_cell_above.docx"))

    document = docx.Document()
    table = document.add_table(rows=1, cols=2)
    span = OxmlElement("w:gridSpan")
    span.set(qn("w:val"), "two")
    table.cell(0, 0)._tc.get_or_add_tcPr().append(span)
    document.save(path("span_not_a_number.docx"))


def write_variants():
    # The letter with the Word namespace bound to another prefix.
    with zipfile.ZipFile(path("letter.docx")) as source:
        items = [(info, source.read(info.filename)) for info in source.infolist()]
    with zipfile.ZipFile(path("other_prefix.docx"), "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in items:
            if info.filename == "word/document.xml":
                xml = data.decode("utf-8")
                xml = re.sub(r"(</?|\s)w:", r"\1ww:", xml).replace("xmlns:w=", "xmlns:ww=")
                data = xml.encode("utf-8")
            target.writestr(info, data)

    docx.Document().save(path("no_body.docx"))
    rewrite_member("no_body.docx", "word/document.xml", lambda xml: re.sub(r"<w:body>.*</w:body>", "", xml, flags=re.S))

    document = docx.Document()
    document.add_paragraph("{{INSIDE_TEMPLATE_PART}}")
    document.save(path("template_content_type.docx"))
    rewrite_member("template_content_type.docx", "[Content_Types].xml",
                   lambda xml: xml.replace("document.main+xml", "template.main+xml"))

    document = docx.Document()
    document.add_paragraph("{{BEHIND_DOCTYPE}}")
    document.save(path("doctype.docx"))
    rewrite_member("doctype.docx", "word/document.xml",
                   lambda xml: xml.replace("<w:document", '<!DOCTYPE w:document [<!ENTITY x "y">]>\n<w:document', 1))

    with zipfile.ZipFile(path("missing_document_part.docx"), "w") as target:
        with zipfile.ZipFile(path("letter.docx")) as source:
            for info in source.infolist():
                if info.filename != "word/document.xml":
                    target.writestr(info, source.read(info.filename))

    with open(path("letter.docx"), "rb") as source:
        data = source.read()
    with open(path("damaged.docx"), "wb") as target:
        target.write(data[: len(data) * 2 // 3])
    with open(path("not_a_zip.docx"), "w") as target:
        target.write("This is a plain text file with a .docx name: {{NOT_READ}}\n")


# Fixtures that the reader refuses on purpose although python-docx opens them.
REFUSED = {"doctype.docx": "a document type declaration could expand entities"}


def main():
    os.chdir(HERE)  # so that messages name the fixtures without this checkout's folder
    write_letter()
    write_grids()
    write_failing_tables()
    write_variants()
    expected = {}
    for name in sorted(os.listdir(HERE)):
        if name.endswith(".docx"):
            expected[name] = {"refused": REFUSED[name]} if name in REFUSED else reference(name)
    with open(path("expected.json"), "w") as out:
        json.dump(expected, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()

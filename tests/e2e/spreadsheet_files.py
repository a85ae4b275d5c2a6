"""Writes the spreadsheets the attachment tests open: a small .xlsx of a trip's costs (a formula
with its stored result, a cell that looks like markup), the same with a comment whose cell
reference is "__proto__" (which makes SheetJS write onto Object.prototype while reading), and a
file that starts like a ZIP archive and breaks off."""
import sys
import zipfile
from pathlib import Path

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CELLS = (
    '<row r="1"><c r="A1" t="inlineStr"><is><t>Day</t></is></c><c r="B1" t="inlineStr"><is><t>Cost</t></is></c></row>'
    '<row r="2"><c r="A2" t="inlineStr"><is><t>&lt;b&gt;Beach&lt;/b&gt;</t></is></c><c r="B2"><v>120</v></c></row>'
    '<row r="3"><c r="A3" t="inlineStr"><is><t>Total</t></is></c><c r="B3"><f>B2*1000</f><v>120</v></c></row>'
)


def xlsx(path: Path, comments: str | None = None) -> None:
    override = '<Override PartName="/xl/comments1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml"/>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   + (override if comments else "") + "</Types>")
        z.writestr("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="{RELS}"><Relationship Id="rId1" Type="{DOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{DOC}"><sheets><sheet name="Trip" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<?xml version="1.0"?><Relationships xmlns="{RELS}"><Relationship Id="rId1" Type="{DOC}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<?xml version="1.0"?><worksheet xmlns="{MAIN}"><dimension ref="A1:B3"/><sheetData>{CELLS}</sheetData></worksheet>')
        if comments:
            z.writestr("xl/worksheets/_rels/sheet1.xml.rels", f'<?xml version="1.0"?><Relationships xmlns="{RELS}"><Relationship Id="rId1" Type="{DOC}/comments" Target="../comments1.xml"/></Relationships>')
            z.writestr("xl/comments1.xml", comments)


def main(into: Path) -> None:
    xlsx(into / "trip.xlsx")
    xlsx(into / "polluting.xlsx",
         f'<?xml version="1.0"?><comments xmlns="{MAIN}"><authors><author>x</author></authors><commentList>'
         '<comment ref="__proto__" authorId="0"><text><t>polluted</t></text></comment></commentList></comments>')
    whole = (into / "trip.xlsx").read_bytes()
    (into / "broken.xlsx").write_bytes(whole[: len(whole) // 3])


if __name__ == "__main__":
    main(Path(sys.argv[1]))

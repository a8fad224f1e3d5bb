// Reads arbitrary bytes as a workbook. Input that starts like a zip ("PK") is the whole file; any
// other input is the XML of a worksheet, then after a NUL byte that of the shared strings, then
// after another that of the styles, packed here into an otherwise sound workbook so the mutations
// reach the XML readers instead of the zip checks. Each workbook is read twice, with the byte
// scanner for the later rows and with expat alone, and the two readings must agree; and once more
// for its saved values, as the legacy probe and invoice ingestion read it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/readers/xlsx.h"
#include "probe/readers/xlsx_internal.h"
#include "probe/tabular.h"
#include "stored_zip.h"

namespace {

constexpr std::size_t ROW_LIMIT = 3;  // small, so that most rows of an input go the fast way

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "xlsx_fuzz: %s\n", what);
  std::abort();
}

std::string workbook_from_parts(std::string_view input) {
  const auto parts = fuzz::split_at_nul(input, 3);
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<std::pair<std::string, std::string>> members = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/sharedStrings.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"Fuzz\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", std::string(parts[0])},
      {"xl/sharedStrings.xml", std::string(parts[1])},
  };
  if (!parts[2].empty()) members.emplace_back("xl/styles.xml", std::string(parts[2]));
  return fuzz::stored_zip(members);
}

// The input as a file: one in-memory file, refilled for every input.
std::string input_path(std::string_view bytes) {
  static const int fd = memfd_create("xlsx_fuzz", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  require(ftruncate(fd, 0) == 0, "ftruncate failed");
  require(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "pwrite failed");
  return "/proc/self/fd/" + std::to_string(fd);
}

void check_sheet(const probe::XlsxWorksheet& sheet) {
  require(sheet.last_row >= 1 && sheet.last_row <= 1'048'576, "last row out of range");
  require(sheet.last_column >= 1 && sheet.last_column <= 16'384, "last column out of range");
  require(sheet.rows.size() == std::min<std::size_t>(static_cast<std::size_t>(sheet.last_row), ROW_LIMIT),
          "kept rows do not match the last row");
  for (const auto& row : sheet.rows) {
    std::uint32_t previous = 0;
    for (const auto& cell : row) {
      require(cell.column > previous && cell.column <= sheet.last_column,
              "cells out of order or beyond the last column");
      require(!cell.text.empty(), "an empty cell kept");
      previous = cell.column;
    }
  }
}

struct Reading {
  std::optional<probe::SourceFailure> failure;
  std::vector<probe::XlsxWorksheet> sheets;
};

Reading read(const std::string& path, bool skip_later_rows) {
  Reading reading;
  try {
    probe::xlsx_internal::read_worksheets(
        path, ROW_LIMIT,
        [&](probe::XlsxWorksheet&& sheet) {
          check_sheet(sheet);
          reading.sheets.push_back(std::move(sheet));
        },
        skip_later_rows);
  } catch (const probe::SourceProfileError& e) {
    reading.failure = e.failure();
  }
  return reading;
}

bool same_sheets(const std::vector<probe::XlsxWorksheet>& a, const std::vector<probe::XlsxWorksheet>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].hidden != b[i].hidden || a[i].has_merged_cells != b[i].has_merged_cells ||
        a[i].table_count != b[i].table_count || a[i].last_row != b[i].last_row ||
        a[i].last_column != b[i].last_column || a[i].rows.size() != b[i].rows.size()) {
      return false;
    }
    for (std::size_t r = 0; r < a[i].rows.size(); ++r) {
      if (a[i].rows[r].size() != b[i].rows[r].size()) return false;
      for (std::size_t c = 0; c < a[i].rows[r].size(); ++c) {
        if (a[i].rows[r][c].column != b[i].rows[r][c].column || a[i].rows[r][c].text != b[i].rows[r][c].text) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = input_path(bytes.starts_with("PK") ? std::string(bytes) : workbook_from_parts(bytes));
  // The values reading (formula cells as their saved results) must stay as bounded and sound.
  try {
    probe::read_xlsx_worksheets(
        path, ROW_LIMIT, [](probe::XlsxWorksheet&& sheet) { check_sheet(sheet); }, probe::FormulaCells::CACHED_VALUE);
  } catch (const probe::SourceProfileError&) {}
  const Reading fast = read(path, true);
  const Reading expat_only = read(path, false);
  // The byte scanner checks less of the rows it takes, so it may accept what expat refuses;
  // whatever expat accepts, both must read alike.
  if (!expat_only.failure) {
    require(!fast.failure, "the byte scanner refused what expat read");
    require(same_sheets(fast.sheets, expat_only.sheets), "the byte scanner and expat read differently");
  }
  return 0;
}

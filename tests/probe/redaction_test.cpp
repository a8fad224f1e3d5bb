#include "probe/redaction.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using core::PathFlavour;
using testing_support::python;

// The redaction rule written out in Python over pathlib's own component split.
std::string python_redaction(const std::string& path, const char* path_type) {
  return python(std::string(R"(
import hashlib, pathlib, sys
p = sys.stdin.read()
parts = [c for c in pathlib.)") + path_type + R"((p).parts if c not in ('/', '\\')]
h = lambda s: hashlib.sha256(s.lower().encode()).hexdigest()[:12]
if not parts:
    sys.stdout.write('<path:empty>')
else:
    last = parts[-1]
    dot = last.rfind('.')
    ext = last[dot:].lower() if 0 < dot < len(last) - 1 else ''
    sys.stdout.write('/'.join('<path:' + h(c) + '>' for c in parts) + ext)
)",
                path);
}

TEST(Redaction, StableHashIsTheShortSha256) {
  EXPECT_EQ(probe::stable_hash("abc"), "ba7816bf8f01");
  EXPECT_EQ(probe::stable_hash("caf\xC3\xA9"), python("import hashlib; print(hashlib.sha256('café'.encode()).hexdigest()[:12], end='')"));
}

TEST(Redaction, RedactsEveryComponentInBothPathFlavours) {
  const char* posix[] = {"/home/user/Documents/Invoices.XLSX", "/home/user/v1.2", "/home/user/.bashrc",
                         "relative/notes.tar.gz", "/home/user/report.", "", ".", "/", "../up/\xC4\xB0NV.csv"};
  const char* windows[] = {"C:\\Users\\Ann\\Invoices.XLSX", "c:/users/ann/invoices.xlsx", "\\\\server\\share\\Q1.csv",
                           "D:\\", "\\"};
  for (const char* path : posix) {
    SCOPED_TRACE(path);
    EXPECT_EQ(probe::redact_path(path, PathFlavour::POSIX), python_redaction(path, "PurePosixPath"));
  }
  for (const char* path : windows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(probe::redact_path(path, PathFlavour::WINDOWS), python_redaction(path, "PureWindowsPath"));
  }
}

TEST(Redaction, SameComponentSameLabelWhateverTheCase) {
  const auto upper = probe::redact_path("/HOME/user/Q1.CSV", PathFlavour::POSIX);
  EXPECT_EQ(upper, probe::redact_path("/home/USER/q1.csv", PathFlavour::POSIX));
  EXPECT_TRUE(upper.ends_with(">.csv"));
  EXPECT_EQ(probe::sheet_label("Sheet1"), probe::sheet_label("SHEET1"));
  EXPECT_EQ(probe::sheet_label("Sheet1"), "<sheet:" + probe::stable_hash("sheet1") + ">");
}

}  // namespace

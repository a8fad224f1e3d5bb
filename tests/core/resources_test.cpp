/*
 * Checks how the resource folder is found and how paths below it are built. The search runs on a
 * made-up tree that stands for an installed program, a build tree and an override, while the
 * second test asks for the folders of this very build and so needs its templates on disk.
 */
#include "core/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(Resources, FindsTheTemplatesWhereverTheProgramRuns) {
  const TempDir dir;
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/oskel/templates/invoices");
  fs::create_directories(dir / "source/templates");
  fs::create_directories(dir / "override/templates");
  fs::create_directories(dir / "build/bin");
  struct Case {
    const char* name;
    core::ResourceSearch search;
    fs::path expected;  // empty: nothing found
  };
  // Each search gives an override, the program's path and the source folder. The installed case
  // must beat the source folder, which has templates too. An override without templates fails
  // outright, although both later places would have served.
  const Case cases[] = {
      {"installed", {std::nullopt, dir / "prefix/bin/oskel", dir / "source"}, dir / "prefix/share/oskel"},
      {"build tree", {std::nullopt, dir / "build/bin/oskel", dir / "source"}, dir / "source"},
      {"override first", {dir / "override", dir / "prefix/bin/oskel", dir / "source"}, dir / "override"},
      {"override without templates", {dir / "prefix", dir / "prefix/bin/oskel", dir / "source"}, {}},
      {"nowhere", {std::nullopt, dir / "build/bin/oskel", dir / "missing"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_THROW(core::find_resource_root(c.search), fs::filesystem_error);
    } else {
      EXPECT_EQ(core::find_resource_root(c.search), c.expected);
    }
  }
}

TEST(Resources, ShippedTemplateFoldersExistForThisBuild) {
  EXPECT_TRUE(fs::is_directory(core::default_templates_dir()));
  EXPECT_TRUE(fs::is_directory(core::default_templates_dir("invoices")));
  EXPECT_TRUE(fs::is_directory(core::package_resource_path("templates", "emails")));
  EXPECT_EQ(core::default_templates_dir("invoices"), core::package_resource_path("templates", "invoices"));
  // Parts that climb out of the resource folder, or an absolute path that would replace it when
  // joined, are refused as bad arguments, not reported as a failed search.
  EXPECT_THROW(core::default_templates_dir("..", ".."), std::invalid_argument);
  EXPECT_THROW(core::package_resource_path("/etc"), std::invalid_argument);
}

TEST(Resources, UserTemplatesUnderTheWorkingFolder) {
  const fs::path dir = core::user_templates_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir, fs::current_path() / "templates" / "user");
}

}  // namespace

// orvante-host's defaults in the release package: the driver one folder above
// the program, the example parameter file and tag list beside its folder,
// each only when the command line and the current folder leave it open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "PackageLayout.h"

namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, because an ofstream does not create them and reports
// no failure here. The content does not matter to the test, only that the file exists.
void Touch(const fs::path &path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(PackageLayout, DefaultsComeFromThePackageOnlyWhereNothingElseIs) {
  std::mt19937 random(std::random_device{}());
  const fs::path root =
      fs::temp_directory_path() / ("hostcli-package-" + std::to_string(random() % 100000000u));
  const fs::path before = fs::current_path();
  // The Want columns state which of the three paths must come from the package. A false one means
  // that the option keeps its default: an empty driver path, or the bare file name for the other
  // two.
  const struct {
    const char *Name;
    bool DriverBesideProgram, Package, IniHere, Given;
    bool WantDriver, WantIni, WantTags;
  } cases[] = {
      {"package, nothing given", false, true, false, false, true, true, true},
      {"driver beside the program", true, true, false, false, false, true, true},
      {"parameter file in the current folder", false, true, true, false, true, false, true},
      {"--ini and --tags given", false, true, false, true, true, false, false},
      {"no package around the program", false, false, false, false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each row from an empty tree, since the package files of one row would otherwise
    // change the outcome of the next.
    fs::remove_all(root);
    const fs::path tools = root / "tools", here = root / "here";
    fs::create_directories(tools);
    fs::create_directories(here);
    if (c.DriverBesideProgram) Touch(tools / "ORVANTE.dll");
    if (c.Package) {
      Touch(root / "ORVANTE.dll");
      Touch(root / "examples" / "Nerovis.INI");
      Touch(root / "examples" / "tags.txt");
    }
    if (c.IniHere) Touch(here / "Nerovis.INI");
    // The parameter file is looked for in the current folder, so the process has to stand in
    // "here" during the call. It moves back before the tree is deleted, because Windows does not
    // remove a folder that is some process's current one.
    fs::current_path(here);
    hostcli::Options options;
    // Only the flags are set and the paths stay at their defaults, so the row with both given
    // expects the plain names "Nerovis.INI" and "tags.txt" to be left untouched.
    options.IniGiven = options.TagsGiven = c.Given;
    std::vector<std::string> notices;
    hostcli::UsePackageDefaults(tools.string(), "ORVANTE.dll", &options, &notices);
    fs::current_path(before);

    EXPECT_EQ(options.DriverPath, c.WantDriver ? (root / "ORVANTE.dll").string() : "");
    EXPECT_EQ(options.IniPath, c.WantIni ? (root / "examples" / "Nerovis.INI").string() : "Nerovis.INI");
    EXPECT_EQ(options.TagsPath, c.WantTags ? (root / "examples" / "tags.txt").string() : "tags.txt");
    // One notice is due per default taken: 3 for the first row, 2 for the next two, 1 when both
    // files are given, and 0 without a package.
    EXPECT_EQ(notices.size(), size_t(c.WantDriver) + c.WantIni + c.WantTags);
  }
  fs::remove_all(root);
}

}  // namespace

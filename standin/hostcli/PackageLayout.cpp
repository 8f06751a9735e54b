/*
 * Lets the program run straight from its unpacked folder by replacing missing default files with
 * the package's own, and reports each replacement.
 */
#include "PackageLayout.h"

#include <filesystem>

namespace hostcli {

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw: a path that is missing or cannot be examined counts as
// no file.
bool IsFile(const fs::path &path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An example file in place of a default that the current folder does not have.
void UseExample(const fs::path &examples, bool given, const char *what, std::string *path,
                std::vector<std::string> *notices) {
  // A path given by the user is kept even if it does not exist.
  if (given || IsFile(*path)) return;
  const fs::path example = examples / *path;
  if (!IsFile(example)) return;
  *path = example.string();
  notices->push_back(std::string("no ") + what + " here: using the package's example " + *path);
}

}  // namespace

void UsePackageDefaults(const std::string &programDirectory, const std::string &driverFileName,
                        Options *options, std::vector<std::string> *notices) {
  const fs::path program(programDirectory);
  // Expects programDirectory without a trailing separator: the parent of 'pkg/tools' is 'pkg', but
  // that of 'pkg/tools/' is 'pkg/tools'.
  const fs::path package = program.parent_path();
  if (options->DriverPath.empty() && !IsFile(program / driverFileName) && IsFile(package / driverFileName)) {
    options->DriverPath = (package / driverFileName).string();
    notices->push_back("using the package's driver " + options->DriverPath);
  }
  UseExample(package / "examples", options->IniGiven, "parameter file", &options->IniPath, notices);
  UseExample(package / "examples", options->TagsGiven, "tag list", &options->TagsPath, notices);
}

}  // namespace hostcli

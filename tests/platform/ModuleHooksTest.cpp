// The load and unload hooks in a real shared library: the start hook runs at
// load, the stop hook at unload or process exit, and always before the
// library's static objects are destroyed.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path ProgramFolder() {
  char buffer[4096] = {};
#ifdef _WIN32
  GetModuleFileNameA(nullptr, buffer, sizeof buffer - 1);
#else
  if (readlink("/proc/self/exe", buffer, sizeof buffer - 1) < 0) return {};
#endif
  return fs::path(buffer).parent_path();
}

void SetLogVariable(const std::string &value) {
#ifdef _WIN32
  _putenv_s("ORVANTE_MODULE_PROBE_LOG", value.c_str());
#else
  setenv("ORVANTE_MODULE_PROBE_LOG", value.c_str(), 1);
#endif
}

class ModuleHooksTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ModuleHooksTest, StopRunsBeforeStaticObjectsAreDestroyed) {
  fs::path log =
      fs::temp_directory_path() / ("orvante-module-probe-" + std::to_string(std::random_device()()));
  fs::remove(log);
  SetLogVariable(log.string());
  fs::path folder = ProgramFolder();
  std::string command = "\"\"" + (folder / MODULE_PROBE_LOADER).string() + "\" \"" +
                        (folder / MODULE_PROBE_LIBRARY).string() + "\" " + GetParam() + "\"";
#ifndef _WIN32
  command = command.substr(1, command.size() - 2);  // the outer quotes are for cmd.exe
#endif
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(log, std::ios::binary);
  std::string events((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_EQ(events, "start\nstop\ndestroyed\n");
  fs::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Ends, ModuleHooksTest, ::testing::Values("unload", "exit"));

}  // namespace

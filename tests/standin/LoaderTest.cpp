// The loader's errors: a missing library, a library without Driver.
#include <gtest/gtest.h>

#include "NVRegionControl.h"
#include "StandInHost.h"

namespace {

TEST(DriverLibrary, MissingFileIsAClearError) {
  standin::DriverLibrary library;
  std::string error;
  std::string path = standin::ExecutableFolder() + "no-such-driver.lib";
  EXPECT_FALSE(library.Load(path, "Nerovis.INI", &error));
  EXPECT_FALSE(library.Loaded());
  EXPECT_NE(error.find("not found"), std::string::npos) << error;
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // The parameter file is set before the load is tried.
  EXPECT_NE(std::string(NVR_GetParameterFile()).find("Nerovis.INI"), std::string::npos);
}

TEST(DriverLibrary, LibraryWithoutDriverExportIsAClearError) {
#if defined(_WIN32)
  std::string path = standin::ExecutableFolder() + "NVRegion.dll";
#else
  std::string path = standin::ExecutableFolder() + "libNVRegion.so";
#endif
  standin::DriverLibrary library;
  std::string error;
  EXPECT_FALSE(library.Load(path, "", &error));
  EXPECT_FALSE(library.Loaded());
  EXPECT_NE(error.find("no export Driver"), std::string::npos) << error;
}

}  // namespace

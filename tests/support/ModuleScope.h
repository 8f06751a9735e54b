// Module start and stop for tests that link the driver's objects (orvante_core):
// the class library's part of loading the module, done by hand.
#pragma once

#include "CADSApp.h"

namespace testsupport {

class ModuleScope {
 public:
  ModuleScope() { app_.InitInstance(); }
  ~ModuleScope() { app_.ExitInstance(); }
  ModuleScope(const ModuleScope &) = delete;
  ModuleScope &operator=(const ModuleScope &) = delete;

 private:
  CADSApp app_;
};

}  // namespace testsupport

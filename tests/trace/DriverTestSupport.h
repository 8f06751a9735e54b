// Helpers for the host-boundary and trace tests: a temporary folder, the host's
// parameter file, file contents, and a port record placed in PortTable.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "NVRegionControl.h"
#include "PortContext.h"
#include "PortLife.h"

namespace testsupport {

namespace fs = std::filesystem;

// The driver writes paths with backslashes; on POSIX the platform maps them.
inline std::string NativePath(std::string path) {
  if (fs::path::preferred_separator == '/') {
    for (char &c : path)
      if (c == '\\') c = '/';
  }
  return path;
}

inline std::string ReadFile(const std::string &nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string &nativePath, const std::string &text) {
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh folder below the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ =
        fs::temp_directory_path() / ("orvante-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  // The folder as the driver is configured with it (no final separator).
  std::string Text() const { return path_.string(); }
  std::string Native(const std::string &name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Writes Nerovis.INI into the folder and makes the host read it.
inline void UseParameterFile(const TempFolder &folder, const std::string &ini) {
  const std::string path = folder.Native("Nerovis.INI");
  WriteFile(path, ini);
  NVR_SetParameterFile(path.c_str());
}

// A port record in host memory, entered in PortTable at an index, as an open
// port would be.
class FakePort {
 public:
  explicit FakePort(int index, const char *name = "PLC1")
      : index_(index), memory_(kPortContextAllocSize + 16) {
    port_ = PortContextFromHostMemory(memory_.data());
    std::snprintf(port_->PortName, sizeof port_->PortName, "%s", name);
    port_->PortLock.construct();
    port_->WorkEvent.construct();
    port_->RcvEvent.construct();
    port_->BatchDCBs = &batch_;
    port_->Answers = &answers_;
    if (index_ >= 0) PortPlaceInTable(port_, index_);
  }
  ~FakePort() {
    if (index_ >= 0) PortTakeFromTable(port_);
    port_->PortLock.destroy();
    port_->WorkEvent.destroy();
    port_->RcvEvent.destroy();
  }
  FakePort(const FakePort &) = delete;
  FakePort &operator=(const FakePort &) = delete;
  PortContext *get() const { return port_; }
  PortContext *operator->() const { return port_; }

 private:
  int index_;
  std::vector<unsigned char> memory_;
  PortContext *port_;
  std::vector<DCB *> batch_;
  std::vector<DetachedAnswer> answers_;
};

}  // namespace testsupport

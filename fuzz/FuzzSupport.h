// What every fuzz target shares: the driver's module start in a private data
// folder (trace file off, no message boxes), the stand-in host callback, and a
// way to report a broken invariant as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "HostAbi.h"

namespace fuzzsupport {

// Starts the driver module once per process with a parameter file that turns
// the trace file and the error boxes off; `extraIni` is appended to [ORVANTE].
// Returns the folder of the parameter file.
const std::string &StartDriverOnce(const std::string &extraIni = "");

// The folder of this process's scratch files (created on first use).
const std::string &ScratchFolder();

// Writes bytes to a file; false when it cannot be written.
bool WriteFile(const std::string &path, const void *data, size_t size);

// Prints the broken invariant and aborts, which libFuzzer reports as a crash
// and saves the input that caused it.
[[noreturn]] void Fail(const char *what);
inline void Check(bool condition, const char *what) {
  if (!condition) Fail(what);
}

// A host trace function that checks every line: text at most 1023 characters,
// and every attached byte readable (they are summed).
void ORV_CDECL CheckedTraceSink(const char *text, const void *data, int32_t count);

// True when the bytes hold a zero byte within the first `size` bytes.
bool Terminated(const char *text, size_t size);

}  // namespace fuzzsupport

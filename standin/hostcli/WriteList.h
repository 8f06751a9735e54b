// Writes asked for on the command line (--write NAME=VALUE) or in a file of
// NAME=VALUE lines (--write-file; '#' starts a comment line; a value in double
// quotes keeps its blanks), checked against the tag list and encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TagList.h"

namespace hostcli {

struct WriteRequest {
  int Tag = -1;  // index in TagList::Tags
  std::string Value;
  std::vector<uint8_t> Bytes;
};

// Adds the write "NAME=VALUE"; where names where it came from in messages.
bool AddWrite(const TagList &tags, const std::string &entry, const std::string &file, int line,
              std::vector<WriteRequest> *writes, std::vector<Diagnostic> *errors);
bool ParseWriteFile(const TagList &tags, const std::string &text, const std::string &fileName,
                    std::vector<WriteRequest> *writes, std::vector<Diagnostic> *errors);

}  // namespace hostcli

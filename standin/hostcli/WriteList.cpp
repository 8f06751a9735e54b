/*
 * Turns NAME=VALUE text into encoded write requests. ParseWriteFile passes each line that is
 * neither blank nor a comment to AddWrite, which finds the tag, checks that it may be written and
 * encodes the value. A request is appended only after every check has passed, so a rejected entry
 * leaves one diagnostic and no write.
 */
#include "WriteList.h"

#include <cctype>
#include <sstream>

#include "Values.h"

namespace hostcli {

bool AddWrite(const TagList &tags, const std::string &entry, const std::string &file, int line,
              std::vector<WriteRequest> *writes, std::vector<Diagnostic> *errors) {
  // The first '=' splits the entry, so a value may itself contain '=': A=b=c gives the name A and
  // the value b=c.
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) {
    errors->push_back({file, line, "'" + entry + "' is not NAME=VALUE"});
    return false;
  }
  const std::string name = Trim(entry.substr(0, eq));
  std::string value = Trim(entry.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  const int index = tags.FindTag(name);
  if (index < 0) {
    errors->push_back({file, line, "no tag named '" + name + "' in the tag list"});
    return false;
  }
  const TagDef &tag = tags.Tags[static_cast<size_t>(index)];
  if (!tag.Write) {
    errors->push_back({file, line, "tag '" + tag.Name + "' is not marked write in the tag list"});
    return false;
  }
  WriteRequest w;
  w.Tag = index;
  w.Value = value;
  std::string reason;
  if (!EncodeValue(tag, value, &w.Bytes, &reason)) {
    errors->push_back({file, line, reason});
    return false;
  }
  writes->push_back(w);
  return true;
}

bool ParseWriteFile(const TagList &tags, const std::string &text, const std::string &fileName,
                    std::vector<WriteRequest> *writes, std::vector<Diagnostic> *errors) {
  std::istringstream in(text);
  std::string line;
  bool ok = true;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // AddWrite stands left of && so that it still runs after an earlier line failed; one pass
    // reports every bad line, and the good ones stay in writes.
    ok = AddWrite(tags, t, fileName, number, writes, errors) && ok;
  }
  return ok;
}

}  // namespace hostcli

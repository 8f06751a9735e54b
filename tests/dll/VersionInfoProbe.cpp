// version_info_probe FILE VERSION: reads FILE's version resource through the
// Windows API (GetFileVersionInfoW and VerQueryValueW, what Explorer's file
// properties use) and fails unless the fixed file and product version are
// VERSION.0 and the texts FileVersion, ProductVersion and OriginalFilename of
// the first translation are VERSION, VERSION and FILE's own name. Prints what
// it read. Run under Wine, it checks that Windows reads the resource as
// check-version.py parses it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const char *text) {
  std::wstring out;
  for (const char *p = text; *p != '\0'; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return out;
}

std::wstring BaseName(const std::wstring &path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: version_info_probe FILE VERSION\n");
    return 2;
  }
  const std::wstring file = Widen(argv[1]), version = Widen(argv[2]);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  std::vector<unsigned char> block(size > 0 ? size : 1);
  if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
    std::printf("FAIL: %s: no version information (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  int failures = 0;
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) ||
      length < sizeof *fixed) {
    std::printf("FAIL: no fixed file information\n");
    return 1;
  }
  wchar_t text[64];
  swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  const std::wstring fileVersion = text;
  swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
           HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  const std::wstring productVersion = text;

  struct Translation {
    WORD Language, CodePage;
  } *translation = nullptr;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation),
                      &length) ||
      length < sizeof *translation) {
    std::printf("FAIL: no translation\n");
    return 1;
  }
  auto query = [&](const wchar_t *name) {
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->Language, translation->CodePage,
             name);
    wchar_t *value = nullptr;
    return VerQueryValueW(block.data(), path, reinterpret_cast<void **>(&value), &length) && value != nullptr
               ? std::wstring(value)
               : std::wstring(L"(missing)");
  };
  const struct {
    const wchar_t *Name;
    std::wstring Got, Want;
  } checks[] = {
      {L"fixed FileVersion", fileVersion, version + L".0"},
      {L"fixed ProductVersion", productVersion, version + L".0"},
      {L"FileVersion", query(L"FileVersion"), version},
      {L"ProductVersion", query(L"ProductVersion"), version},
      {L"OriginalFilename", query(L"OriginalFilename"), BaseName(file)},
      {L"FileDescription", query(L"FileDescription"), L""},
  };
  for (const auto &c : checks) {
    const bool ok = c.Want.empty() ? c.Got != L"(missing)" && !c.Got.empty() : c.Got == c.Want;
    std::printf("%s %ls: %ls\n", ok ? "ok  " : "FAIL", c.Name, c.Got.c_str());
    failures += ok ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}

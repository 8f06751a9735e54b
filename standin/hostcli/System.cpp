#include "System.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace hostcli {

namespace {
// A volatile sig_atomic_t may be written from a signal handler. Nothing resets it, so a stop
// request stays in force.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnStopSignal(int) {
  g_stop = 1;
}
}  // namespace

bool StdoutIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

bool TerminalSize(int *columns, int *rows) {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  *columns = info.srWindow.Right - info.srWindow.Left + 1;
  *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
#else
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  *columns = size.ws_col;
  *rows = size.ws_row;
#endif
  return *columns > 0 && *rows > 0;
}

void EnableAnsiOutput() {
#if defined(_WIN32)
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
  }
#endif
}

std::string ProgramDirectory(const char *argv0) {
  std::error_code ec;
#if defined(_WIN32)
  char buffer[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result that fills the buffer means a truncated path, so the argv[0] fallback below is used
  // instead.
  if (n > 0 && n < sizeof buffer) return std::filesystem::path(std::string(buffer, n)).parent_path().string();
#else
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().string();
#endif
  std::filesystem::path p = std::filesystem::absolute(argv0 != nullptr ? argv0 : ".", ec);
  return p.parent_path().string();
}

std::string NativePath(const std::string &hostPath) {
#if defined(_WIN32)
  return hostPath;
#else
  std::string p = hostPath;
  for (char &c : p) {
    if (c == '\\') c = '/';
  }
  return p;
#endif
}

void InstallStopHandlers() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#if !defined(_WIN32)
  // A reader that goes away (`| head`) makes writes fail with EPIPE instead
  // of killing the program: it then ends the run as Ctrl-C does.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

void RequestStop() {
  g_stop = 1;
}

bool StopRequested() {
  return g_stop != 0;
}

}  // namespace hostcli

// The few operating-system services the host program needs beyond the
// standard library: terminal detection, ANSI output, its own folder, and the
// stop request from Ctrl-C or SIGTERM.
#pragma once

#include <string>

namespace hostcli {

bool StdoutIsTerminal();
void EnableAnsiOutput();
// The terminal's size in characters; false when standard output is none.
bool TerminalSize(int *columns, int *rows);
// Folder of the running program (falls back to the folder of argv[0]).
std::string ProgramDirectory(const char *argv0);
// A path as the driver writes it (backslashes) in the form of this platform.
std::string NativePath(const std::string &hostPath);

void InstallStopHandlers();
bool StopRequested();
// Ends the run as a stop signal does (the output was closed).
void RequestStop();

}  // namespace hostcli

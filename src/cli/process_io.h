// The process's own argument vector and standard output, as the entry needs them.
#pragma once

#include <string>
#include <vector>

namespace qrp::cli {

// The argument vector in UTF-8 (on Windows taken from the wide command line, so that paths
// outside the ANSI code page survive).
[[nodiscard]] std::vector<std::string> ProcessArguments(int argc, char** argv);

// Sets the process's memory allocator up for a run that may hold tens of megabytes for a short
// while (a large task, a bot's console output): blocks of a mebibyte and more come straight
// from the system and go back to it when freed, so that the peak stays what is alive at once.
// (Windows' heap does this by itself for large blocks.)
void ConfigureAllocator();

// POSIX: a write to a pipe whose reader has gone fails with EPIPE instead of ending the process
// with SIGPIPE, so that the run still cleans up and ends as it should. Children get the default
// disposition back at their start.
void IgnoreBrokenPipe();

// POSIX: sets the file-creation mask to 022, whatever the starter left: files and folders the
// plugin and its children (micromamba, the bots) make are never writable by group or others
// unless made so on purpose, and stay readable, so that a user-context bot can still run the
// environments micromamba makes. Windows has no such mask: does nothing there.
void SetFileCreationMask();

// Flushes and closes standard output so that the reader sees its end; later writes to it are
// discarded (it is reopened on the null device, so no file opened later can take its place).
void CloseStandardOutput();

} // namespace qrp::cli

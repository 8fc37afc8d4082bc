// The program's own command-line options (--help, --version), handled before any window or display exists.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string_view>

// Handles the arguments after the program name. Without any, the program starts: the result is empty.
// Otherwise the process is to exit with the returned code: 0 after --help or --version (printed to `out`),
// 2 after a usage error (told on `err`), 1 when `out` could not be written. Options act in order, as GNU
// getopt does: the first --help or --version wins over anything after it, an error before it wins over it.
// Long options may be abbreviated to any unambiguous prefix.
std::optional<int> HandleCommandLine(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// The same for main's argc and argv.
std::optional<int> HandleCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

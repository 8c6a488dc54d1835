// How an argument list becomes the one command-line text a Windows process receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::sys::win {

// One argument quoted so that the C runtime's argument splitting (and CommandLineToArgvW) gives
// it back unchanged: blanks, tabs, quotes and backslashes included; empty arguments too.
std::string quote_argument(std::string_view arg);

// True when `program` names the command interpreter (cmd or cmd.exe, any letter case, with or
// without a folder).
bool is_command_interpreter(std::string_view program);

// The full command line for `program` with `args`. The interpreter does not split arguments the
// C runtime way: for it, what follows the /C (or /K) switch is its command text and has to arrive
// unchanged, so that text is passed as it is between one pair of quotes, with /S (strip exactly
// that pair) and /D (no AutoRun commands of the user's own) before it. Several arguments after
// the switch are joined with blanks.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

} // namespace qvn::sys::win

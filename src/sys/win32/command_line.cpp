/*
 * Turns a program and its argument list into the single Windows command line. The program name is
 * quoted only when it holds blanks or tabs, and every other argument is quoted by the C runtime's
 * splitting rules. When the program is the command interpreter, everything after its first /C or
 * /K goes through unchanged as its command text instead.
 */
#include "sys/win32/command_line.h"

#include <algorithm>
#include <cctype>

namespace qvn::sys::win {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The program name is split by simpler rules than the rest: it ends at the closing quote, and
// backslashes are never escapes there.
std::string quote_program(const std::string& program) {
    if (!program.empty() && program.find_first_of(" \t") == std::string::npos) return program;
    return "\"" + program + "\"";
}

} // namespace

std::string quote_argument(std::string_view arg) {
    // Arguments with no blank, tab, newline, vertical tab or quote pass as they are; an empty one
    // becomes a pair of quotes.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there each one is doubled, and the quote escaped.
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

bool is_command_interpreter(std::string_view program) {
    const std::size_t slash = program.find_last_of("\\/");
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    return equals_ignoring_case(name, "cmd") || equals_ignoring_case(name, "cmd.exe");
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = quote_program(program);
    auto text_switch = args.end();
    if (is_command_interpreter(program)) {
        text_switch = std::find_if(args.begin(), args.end(), [](const std::string& a) {
            return equals_ignoring_case(a, "/c") || equals_ignoring_case(a, "/k");
        });
    }
    // Without a /C or /K switch, or for any other program, every argument is quoted alike.
    if (text_switch == args.end()) {
        for (const auto& arg : args) line += " " + quote_argument(arg);
        return line;
    }
    bool has_d = false, has_s = false;
    for (auto it = args.begin(); it != text_switch; ++it) {
        has_d = has_d || equals_ignoring_case(*it, "/d");
        has_s = has_s || equals_ignoring_case(*it, "/s");
        line += " " + quote_argument(*it);
    }
    // Only the arguments before the switch are checked for /D and /S, so cmd with ["/c", "echo a
    // b"] becomes cmd /d /s /c "echo a b".
    if (!has_d) line += " /d";
    if (!has_s) line += " /s";
    line += " " + *text_switch + " \"";
    for (auto it = text_switch + 1; it != args.end(); ++it) {
        if (it != text_switch + 1) line += ' ';
        line += *it;
    }
    line += '"';
    return line;
}

} // namespace qvn::sys::win

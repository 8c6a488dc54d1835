/*
 * Starts the local node agent as a child process, choosing between a direct program call and the
 * system shell.
 */
#include "bridge/local_node.h"

#include "bridge/text.h"

namespace qvn::bridge {

LocalCommand local_command(const std::string& text) {
    auto words = split_words(text);
    // A quote anywhere in the text sends the whole line to the shell. "node agent.js" runs node
    // with one argument, while a single word such as "agent" goes through cmd /C or /bin/sh -c.
    const bool quoted = text.find_first_of("\"'") != std::string::npos;
    if (words.size() >= 2 && !quoted) {
        LocalCommand command{std::move(words.front()), {}};
        command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
        return command;
    }
#ifdef _WIN32
    return LocalCommand{"cmd", {"/C", text}};
#else
    return LocalCommand{"/bin/sh", {"-c", text}};
#endif
}

Result<OpenedConnection> open_local_node(const NodeSpec& spec) {
    LocalCommand command = local_command(spec.command());
    sys::SpawnOptions options;
    options.program = std::move(command.program);
    options.args = std::move(command.args);
    // Without a cwd the child's working directory is left unset.
    if (spec.cwd) options.cwd = *spec.cwd;
    return open_process_connection(options);
}

} // namespace qvn::bridge

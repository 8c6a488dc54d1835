#include "bridge/provision.h"

#include <thread>

#include "bridge/key_files.h"
#include "bridge/remote_install.h"
#include "bridge/ssh_command.h"
#include "bridge/text.h"
#include "sys/process.h"

namespace qvn::bridge {

namespace {

// Everything a finished ssh command said, and how it ended.
struct Finished {
    int exit_code = 0;
    std::string out;
    std::string err;
};

void drain(sys::ReadStream* stream, std::string& into) {
    if (!stream) return;
    char buf[8192];
    for (;;) {
        auto n = stream->read(buf, sizeof buf);
        if (!n || n.value() == 0) return;
        into.append(buf, n.value());
    }
}

// Reads standard output and standard error on their own threads from the moment the process
// starts, so a chatty ssh can never block on a full pipe while we write to it or wait for it.
class OutputCollector {
public:
    explicit OutputCollector(sys::ChildProcess& process)
        : m_out_stream(process.take_stdout()),
          m_err_stream(process.take_stderr()),
          m_out_thread([this] { drain(m_out_stream.get(), m_out); }),
          m_err_thread([this] { drain(m_err_stream.get(), m_err); }) {}
    ~OutputCollector() { join(); }
    OutputCollector(const OutputCollector&) = delete;
    OutputCollector& operator=(const OutputCollector&) = delete;

    // Waits for the process and for both streams to end.
    Result<Finished> finish(sys::ChildProcess& process) {
        auto code = process.wait();
        join();
        if (!code) return error(code.error());
        return Finished{code.value(), std::move(m_out), std::move(m_err)};
    }

private:
    void join() {
        if (m_out_thread.joinable()) m_out_thread.join();
        if (m_err_thread.joinable()) m_err_thread.join();
    }

    std::unique_ptr<sys::ReadStream> m_out_stream, m_err_stream;
    std::string m_out, m_err;
    std::thread m_out_thread, m_err_thread;
};

// The ssh invocation for one remote command; the destination test and the key resolution are
// made afresh for each command.
struct Invocation {
    sys::SpawnOptions options;
    ResolvedKey key; // held until the command has ended
};

Result<Invocation> remote_invocation(const NodeSpec& spec, const std::string& remote_command) {
    if (!spec.ssh) return error("falta destino ssh (user@host)");
    if (auto bad = bad_destination(*spec.ssh)) return error(*bad);
    auto key = resolve_key(spec);
    if (!key) return error(key.error());
    Invocation invocation;
    invocation.options.program = "ssh";
    invocation.options.args = ssh_remote_command_args(*spec.ssh, key.value().path().value_or(""), remote_command);
    invocation.key = std::move(key).value();
    return invocation;
}

// Runs one remote command with its input closed at once; any failure is its description alone.
Result<Finished> run_remote(const NodeSpec& spec, const std::string& remote_command) {
    auto invocation = remote_invocation(spec, remote_command);
    if (!invocation) return error(invocation.error());
    auto spawned = sys::ChildProcess::spawn(invocation.value().options);
    if (!spawned) return error(spawned.error());
    sys::ChildProcess& process = *spawned.value();
    OutputCollector collector(process);
    process.take_stdin().reset();
    return collector.finish(process);
}

// UTF-8 decoding with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest prefix (1 to 4 bytes) starting here that is one valid character.
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (is_valid_utf8(bytes.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            text += "\xEF\xBF\xBD";
            // Skip the lead byte and the continuation bytes that belonged to it.
            ++i;
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        text.append(bytes.substr(i, len));
        i += len;
    }
    return text;
}

// Decodes the first or last character of valid UTF-8 text; yields it and its byte length.
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len && k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return {c, len};
}

std::pair<char32_t, std::size_t> last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return first_char(s.substr(start));
}

// Decoded as UTF-8 (lossy) and trimmed of Unicode white space at both ends.
std::string clean_text(const std::string& bytes) {
    const std::string text = decode_lossy(bytes);
    std::string_view view = text;
    while (!view.empty()) {
        auto [c, len] = first_char(view);
        if (!is_unicode_space(c)) break;
        view.remove_prefix(len);
    }
    while (!view.empty()) {
        auto [c, len] = last_char(view);
        if (!is_unicode_space(c)) break;
        view.remove_suffix(len);
    }
    return std::string(view);
}

Result<void> upload(const NodeSpec& spec, std::string_view node_script) {
    auto invocation = remote_invocation(spec, k_upload_command);
    if (!invocation) return error(invocation.error());
    auto spawned = sys::ChildProcess::spawn(invocation.value().options);
    if (!spawned) return error("ssh no arrancó: " + spawned.error());
    sys::ChildProcess& process = *spawned.value();
    OutputCollector collector(process);
    auto input = process.take_stdin();
    if (!input) {
        (void)process.terminate();
        (void)collector.finish(process);
        return error("sin stdin");
    }
    auto written = input->write_all(node_script.data(), node_script.size());
    if (written) written = input->flush();
    input.reset(); // end of file for the remote cat
    auto finished = collector.finish(process);
    if (!finished) return error(finished.error());
    // An ssh that cannot log in exits without reading its input, so the write above then fails
    // with a broken pipe; ssh's own complaint is the useful answer in that case.
    if (finished.value().exit_code != 0) return error("upload falló: " + clean_text(finished.value().err));
    if (!written) return error("no se pudo mandar el bundle: " + written.error());
    return {};
}

} // namespace

Result<ProvisionResult> provision_node(const NodeSpec& spec, std::string_view node_script) {
    const std::uint16_t port = spec.effective_port();

    if (auto uploaded = upload(spec, node_script); !uploaded) return error(uploaded.error());

    auto check = run_remote(spec, k_node_check_command);
    if (!check) return error(check.error());
    if (decode_lossy(check.value().out).find("NO_NODE") != std::string::npos) {
        return error("el host no tiene `node` — instalá Devin CLI primero");
    }

    auto install = run_remote(spec, daemon_install_command(port));
    if (!install) return error(install.error());
    std::string report = clean_text(install.value().out);
    if (report.empty() || report.find("FAIL") != std::string::npos) {
        return error("el daemon no levantó: " + clean_text(install.value().err));
    }
    return ProvisionResult{port, std::move(report)};
}

} // namespace qvn::bridge

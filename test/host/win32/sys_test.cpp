// The Windows OS layer under wine, against real child processes (the stand-in program built
// beside this test), real sockets and real files.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/files.h"
#include "sys/process.h"
#include "sys/self.h"
#include "sys/tcp.h"
#include "sys/win32/security.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string stand_in() { return (fs::u8path(sys::own_executable()).parent_path() / "win_stand_in.exe").u8string(); }

std::unique_ptr<sys::ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& cwd = {}) {
    sys::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.cwd = cwd;
    auto child = sys::ChildProcess::spawn(options);
    EXPECT_TRUE(child.ok()) << program << ": " << (child.ok() ? "" : child.error());
    return child.ok() ? std::move(child.value()) : nullptr;
}

// Reads one line (without its LF) or what is left at the end of the stream.
std::string read_line(sys::ReadStream& in) {
    std::string line;
    char c = 0;
    for (;;) {
        auto n = in.read(&c, 1);
        if (!n.ok() || n.value() == 0 || c == '\n') return line;
        line += c;
    }
}

std::string read_all(sys::ReadStream& in) {
    std::string all;
    char buf[4096];
    for (;;) {
        auto n = in.read(buf, sizeof buf);
        if (!n.ok() || n.value() == 0) return all;
        all.append(buf, n.value());
    }
}

// Runs the stand-in with `args` and yields what it printed and its exit code.
struct Outcome {
    std::string out;
    int code = -1;
};
Outcome run(const std::string& program, const std::vector<std::string>& args) {
    Outcome result;
    auto child = start(program, args);
    if (!child) return result;
    child->take_stdin().reset();
    auto out = child->take_stdout();
    result.out = read_all(*out);
    auto code = child->wait();
    result.code = code.ok() ? code.value() : -1;
    return result;
}

// A bounded wait for a process handle to be signalled.
bool ends_within(HANDLE process, std::chrono::milliseconds limit) {
    return ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

TEST(WinProcess, LinesTravelBothWaysAndTheExitCodeComesBack) {
    auto child = start(stand_in(), {"echo"});
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out && child->take_stderr());
    EXPECT_EQ(read_line(*out), "ready " + std::to_string(child->pid()));
    const std::string text = "uno\nñandú € 🙂\n";
    ASSERT_TRUE(in->write_all(text.data(), text.size()).ok());
    EXPECT_EQ(read_line(*out), "got uno");
    EXPECT_EQ(read_line(*out), "got ñandú € 🙂");
    in.reset(); // end of input ends the stand-in
    EXPECT_EQ(read_line(*out), "");
    auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 0);

    for (const unsigned long wanted : {0ul, 1ul, 42ul, 255ul, 3221225477ul}) {
        EXPECT_EQ(static_cast<unsigned long>(run(stand_in(), {"exit", std::to_string(wanted)}).code), wanted);
    }
}

TEST(WinProcess, AwkwardArgumentsArriveIntact) {
    const std::vector<std::string> table = {
        "plain",
        "two words",
        "",
        " ",
        "tab\there",
        "new\nline",
        "quote\"inside",
        "\"",
        "\"\"",
        "ends with a backslash\\",
        "two at the end\\\\",
        "\\\\server\\share\\",
        "C:\\Program Files\\x\\",
        "backslashes then quote\\\\\"",
        "\\\"",
        "'single quotes'",
        "%PATH% ^& | < > ( ) !",
        "{\"json\": [1, \"x y\"]}",
        "ñandú € 日本 🙂",
        "-o StrictHostKeyChecking=accept-new",
    };
    const Outcome r = run(stand_in(), [&] {
        std::vector<std::string> args{"args"};
        args.insert(args.end(), table.begin(), table.end());
        return args;
    }());
    ASSERT_EQ(r.code, 0) << r.out;
    const auto got = nlohmann::json::parse(r.out).get<std::vector<std::string>>();
    ASSERT_EQ(got.size(), table.size()) << r.out;
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(got[i], table[i]) << "argument " << i;
}

TEST(WinProcess, TheInterpreterGetsItsCommandTextUnchanged) {
    // A program path with blanks in quotes followed by more quotes is what the interpreter's own
    // quote rules break without /S: the text must reach it exactly as written.
    const fs::path dir = fs::temp_directory_path() / fs::u8path("qvn dir ñ");
    fs::create_directories(dir);
    const fs::path copy = dir / "stand in.exe";
    fs::copy_file(fs::u8path(stand_in()), copy, fs::copy_options::overwrite_existing);

    struct Case {
        std::string text;
        std::string out;
    } cases[] = {
        {"\"" + copy.u8string() + "\" args \"a b\" c", "[\"a b\",\"c\"]\n"},
        {"\"" + copy.u8string() + "\" args \"\" \"x \"\"y\"\"\"", "[\"\",\"x \\\"y\\\"\"]\n"},
        {"echo uno& echo dos", "uno\r\ndos\r\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run("cmd", {"/C", c.text});
        EXPECT_EQ(r.code, 0) << c.text;
        // The interpreter's own echo ends lines with CR LF, programs it starts as they please.
        std::string out = r.out;
        if (c.out.find('\r') == std::string::npos) out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        EXPECT_EQ(out, c.out) << c.text;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(WinProcess, TerminatingANodeEndsItsWholeTree) {
    auto child = start(stand_in(), {"tree"});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    const std::string line = read_line(*out);
    ASSERT_EQ(line.rfind("grandchild ", 0), 0u) << line;
    const DWORD grandchild_pid = std::stoul(line.substr(11));
    HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild_pid);
    ASSERT_NE(grandchild, nullptr);
    EXPECT_FALSE(ends_within(grandchild, 0ms)) << "the grandchild should be running";

    ASSERT_TRUE(child->terminate().ok());
    auto code = child->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code.value(), 1);
    EXPECT_TRUE(ends_within(grandchild, 20s)) << "the grandchild outlived the node";
    ::CloseHandle(grandchild);
    // A second terminate after the end is no failure.
    EXPECT_TRUE(child->terminate().ok());
}

TEST(WinProcess, ADroppedChildKeepsRunning) {
    // Released without terminate(), as a replaced pool entry is: its handles close, the process
    // (and its job) live on.
    auto child = start(stand_in(), {"sleep"});
    ASSERT_TRUE(child);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child->pid()));
    ASSERT_NE(process, nullptr);
    child.reset();
    EXPECT_FALSE(ends_within(process, 500ms)) << "dropping the instance ended the process";
    ::TerminateProcess(process, 1);
    EXPECT_TRUE(ends_within(process, 20s));
    ::CloseHandle(process);
}

TEST(WinProcess, OnlyThePipeEndsAreInherited) {
    // An inheritable handle of the host that the child must not get: the write end of a pipe.
    // Were it inherited, the read end would not see the end of the stream while the child runs.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(::CreatePipe(&r, &w, &inheritable, 0));
    auto child = start(stand_in(), {"sleep"});
    ASSERT_TRUE(child);
    ::CloseHandle(w);
    auto reader = std::async(std::launch::async, [r] {
        char c;
        DWORD got = 0;
        return ::ReadFile(r, &c, 1, &got, nullptr) ? static_cast<long>(got) : -1L;
    });
    const bool ended = reader.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the child holds a handle it was never given";
    (void)child->terminate();
    (void)child->wait();
    if (ended) {
        EXPECT_EQ(reader.get(), -1L) << "expected a broken pipe";
    }
    ::CloseHandle(r);
}

TEST(WinProcess, OptionsAndErrors) {
    // The working directory option, with a name that needs UTF-16.
    const fs::path dir = fs::temp_directory_path() / fs::u8path("qvn cwd ñ");
    fs::create_directories(dir);
    auto child = start(stand_in(), {"cwd"}, dir.u8string());
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    EXPECT_EQ(fs::u8path(read_line(*out)), dir);
    (void)child->wait();
    std::error_code ignored;
    fs::remove(dir, ignored);

    // A program that is nowhere: the system's description with its code.
    sys::SpawnOptions missing;
    missing.program = "qvn-no-such-program";
    auto failed = sys::ChildProcess::spawn(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("(os error 2)"), std::string::npos) << failed.error();

    // A full path may leave out ".exe", as a bare name may.
    std::string without_extension = stand_in();
    without_extension.resize(without_extension.size() - 4);
    EXPECT_EQ(run(without_extension, {"exit", "3"}).code, 3);

    // Streams that are not pipes are not handed out.
    sys::SpawnOptions quiet;
    quiet.program = stand_in();
    quiet.args = {"exit", "0"};
    quiet.in = sys::Stdio::null;
    quiet.out = sys::Stdio::null;
    auto q = sys::ChildProcess::spawn(quiet);
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q.value()->take_stdin(), nullptr);
    EXPECT_EQ(q.value()->take_stdout(), nullptr);
    EXPECT_NE(q.value()->take_stderr(), nullptr);
    EXPECT_EQ(q.value()->wait().value(), 0);
}

// A listener on 127.0.0.1 for the socket tests.
class Listener {
public:
    Listener() {
        m_s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_s, 4) != 0) return;
        int len = sizeof addr;
        ::getsockname(m_s, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::closesocket(m_s); }
    std::uint16_t port() const { return m_port; }
    SOCKET accept() const { return ::accept(m_s, nullptr, nullptr); }

private:
    SOCKET m_s = INVALID_SOCKET;
    std::uint16_t m_port = 0;
};

TEST(WinTcp, WriterAndSecondHandleWorkApartAndAbortWakesBoth) {
    // TcpSocket starts Winsock; the listener below needs it first.
    ASSERT_TRUE(sys::free_loopback_port().ok());
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    auto socket = sys::TcpSocket::connect("127.0.0.1", listener.port());
    ASSERT_TRUE(socket.ok()) << socket.error();
    ASSERT_TRUE(socket.value()->set_nodelay().ok());
    const SOCKET peer = listener.accept();
    ASSERT_NE(peer, INVALID_SOCKET);
    auto reader = socket.value()->reader();
    ASSERT_TRUE(reader.ok()) << reader.error();
    auto writer = sys::TcpSocket::into_writer(std::move(socket.value()));

    ASSERT_TRUE(writer->write_all("ping\n", 5).ok());
    char buf[16] = {};
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "ping\n");
    ASSERT_EQ(::send(peer, "pong\n", 5, 0), 5);
    EXPECT_EQ(read_line(*reader.value()), "pong");

    // A write blocked in another thread (the peer reads nothing) fails once the writer is
    // aborted, which is how a disconnect gets past a node that stopped reading.
    auto blocked = std::async(std::launch::async, [&] {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 256; ++i) {
            if (!writer->write_all(chunk.data(), chunk.size()).ok()) return true;
        }
        return false;
    });
    EXPECT_EQ(blocked.wait_for(500ms), std::future_status::timeout) << "the write was not blocked";
    // So is a read on the second handle, which the node's output reader holds.
    auto reading = std::async(std::launch::async, [&] { return read_all(*reader.value()); });
    writer->abort();
    const bool read_woke = reading.wait_for(10s) == std::future_status::ready;
    const bool woke = blocked.wait_for(10s) == std::future_status::ready;
    ::closesocket(peer); // unblocks the write in any case, so the test ends
    ASSERT_TRUE(woke) << "abort did not end the blocked write";
    EXPECT_TRUE(blocked.get()) << "the write should have failed";
    ASSERT_TRUE(read_woke || reading.wait_for(10s) == std::future_status::ready);
    EXPECT_TRUE(read_woke) << "abort did not end the read on the second handle";

    // Refused: the system's description with its code.
    const auto port = sys::free_loopback_port();
    ASSERT_TRUE(port.ok());
    auto refused = sys::TcpSocket::connect("127.0.0.1", port.value());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("(os error 10061)"), std::string::npos) << refused.error();
}

TEST(WinTcp, ClosingTheWriterLeavesTheReaderOpen) {
    ASSERT_TRUE(sys::free_loopback_port().ok());
    Listener listener;
    auto socket = sys::TcpSocket::connect("127.0.0.1", listener.port());
    ASSERT_TRUE(socket.ok()) << socket.error();
    const SOCKET peer = listener.accept();
    auto reader = socket.value()->reader();
    ASSERT_TRUE(reader.ok());
    sys::TcpSocket::into_writer(std::move(socket.value())).reset();
    ASSERT_EQ(::send(peer, "late\n", 5, 0), 5);
    EXPECT_EQ(read_line(*reader.value()), "late");
    ::closesocket(peer);
    EXPECT_EQ(read_all(*reader.value()), "");
}

// The SIDs of an access list's entries, as text.
std::vector<std::string> sids_of(PACL dacl) {
    std::vector<std::string> sids;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        wchar_t* text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
            sids.push_back(fs::path(text).u8string());
            ::LocalFree(text);
        }
    }
    return sids;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    const std::string sid = fs::path(text).u8string();
    ::LocalFree(text);
    return sid;
}

TEST(WinFiles, KeyFilesGetAnAccessListForTheUserAlone) {
    // wine keeps no access lists on its files, so what is checked here is the descriptor that
    // key folders and files are created with.
    sys::win::OwnerOnlySecurity security;
    ASSERT_TRUE(security.init().ok());
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(security.attributes()->lpSecurityDescriptor);
    EXPECT_FALSE(security.attributes()->bInheritHandle);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "entries of the parent folder would reach the keys";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl) << "no access list means access for everyone";
    EXPECT_EQ(sids_of(dacl), std::vector<std::string>{current_user_sid()});
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << "files made inside the key folder must get the same single entry";
    PSID owner = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    EXPECT_TRUE(owner && ::EqualSid(owner, security.user()));
}

TEST(WinFiles, FoldersAndFilesUnderTheProfile) {
    const std::string profile = fs::path(_wgetenv(L"USERPROFILE")).u8string();
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(sys::user_temp_dir().rfind(profile, 0), 0u) << sys::user_temp_dir();
    EXPECT_EQ(sys::user_data_dir().rfind(profile, 0), 0u) << sys::user_data_dir();
    EXPECT_EQ(fs::u8path(sys::user_data_dir()).filename(), "quorvane");

    const std::string root = sys::join_path(sys::user_temp_dir(), "qvn-files-test-ñ");
    std::error_code ignored;
    fs::remove_all(fs::u8path(root), ignored);
    const std::string dir = sys::join_path(sys::join_path(root, "deeper"), "qvn-keys");
    ASSERT_TRUE(sys::ensure_private_dir(dir).ok());
    ASSERT_TRUE(sys::ensure_private_dir(dir).ok()) << "an existing folder of the user is accepted";

    // A key file replaces what was there and is the user's alone.
    std::ofstream(fs::u8path(sys::join_path(dir, "clave ñ"))) << "old content that is longer";
    ASSERT_TRUE(sys::write_private_file(dir, "clave ñ", "-----KEY-----\n").ok());
    const std::string key = sys::join_path(dir, "clave ñ");
    auto read = sys::read_file(key);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), "-----KEY-----\n");

    ASSERT_TRUE(sys::remove_file(key).ok());
    EXPECT_FALSE(fs::exists(fs::u8path(key)));
    EXPECT_TRUE(sys::remove_file(key).ok()) << "a file already gone is fine";

    // A file where the folder should be is refused.
    const std::string not_dir = sys::join_path(root, "plain-file");
    std::ofstream(fs::u8path(not_dir)) << "x";
    auto refused = sys::ensure_private_dir(not_dir);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("no es un directorio propio"), std::string::npos) << refused.error();

    // Atomic replacement, with missing parents made.
    const std::string script = sys::join_path(sys::join_path(root, "data"), "qvn-node.cjs");
    ASSERT_TRUE(sys::write_file_atomic(script, "uno", true).ok());
    ASSERT_TRUE(sys::write_file_atomic(script, "dos", true).ok());
    EXPECT_EQ(sys::read_file(script).value(), "dos");
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(script).parent_path()), fs::directory_iterator{}), 1)
        << "a temporary file was left behind";
    fs::remove_all(fs::u8path(root), ignored);
}

} // namespace
} // namespace qvn

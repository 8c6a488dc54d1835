// The command table through the application, with the recording shell standing in for the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "fake_shell.h"
#include "support.h"

namespace qvn::app {
namespace {

using test::FakeShell;
using test::TempDir;

// Updater whose check never reports a newer version and whose install fails with the text in fail
// when that is set, else counts one successful install; tests set fail directly.
class ScriptedUpdater final : public Updater {
public:
    Result<std::optional<std::string>> check() override { return std::optional<std::string>(); }
    Result<void> install() override {
        if (fail) return error(*fail);
        ++installs;
        return {};
    }
    std::optional<std::string> fail;
    int installs = 0;
};

// Fixture wiring the fake shell's page invocations into the app's dispatcher; members build in
// declaration order, so m_shell and m_updater exist before m_app is built from them, and m_app,
// which owns the updater, is destroyed first.
class CommandsTest : public ::testing::Test {
protected:
    // Invokes and waits for the reply.
    Result<Json> call(const std::string& command, Json args) {
        // invoke returns the call's index, used both to wait for its reply and to look up the
        // recorded call.
        const auto index = m_shell.invoke(command, std::move(args));
        auto reply = m_shell.wait_reply(index);
        // A missing reply becomes an error result, so the test fails on the value instead of
        // dereferencing an empty reply.
        if (!reply) return error("<no reply>");
        // Every command must deliver its reply on the UI thread.
        EXPECT_TRUE(m_shell.calls()[index].replied_on_ui) << command << " replied off the UI thread";
        return *reply;
    }
    // Builds a node spec running a shell loop that answers each input line with "got <line>"; the
    // script name carries the id so each node gets its own file.
    Json echo_spec(const std::string& id) {
        const std::string script =
            m_tmp.write("echo-" + id + ".sh", "while IFS= read -r l; do echo \"got $l\"; done\n");
        return Json{{"id", id}, {"cmd", "/bin/sh " + script}};
    }

    TempDir m_tmp;
    FakeShell m_shell;
    ScriptedUpdater* m_updater = new ScriptedUpdater;
    App m_app{m_shell, std::unique_ptr<Updater>(m_updater)};
    void SetUp() override {
        // SetUp runs after all members are built, so m_app already exists when the handler
        // captures this.
        m_shell.set_command_handler(
            [this](const std::string& c, const Json& a, Reply r) { m_app.dispatcher().dispatch(c, a, std::move(r)); });
    }
};

// A command name outside the table is refused, with the name quoted in the error text.
TEST_F(CommandsTest, UnknownCommandIsRefused) {
    auto reply = call("borrar_todo", Json::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "comando desconocido: `borrar_todo`");
}

// Each malformed argument must be refused with "argumento inválido" and the offending argument's
// name, and the command must not run.
TEST_F(CommandsTest, ArgumentErrorsComeBeforeTheCommandRuns) {
    // Node "e" is connected first so the node_send cases have a live target, and a later probe can
    // show none of them reached it.
    ASSERT_TRUE(call("node_connect", Json{{"nodeSpec", echo_spec("e")}}).ok());
    struct Case {
        const char* command;
        Json args;
        const char* names; // the argument the error text must name
    };
    // The cases cover missing, wrong-typed and null values, a non-object args value, a port given
    // as a string, a non-string inside args, a string nodeSpec, and actions that are not an array
    // of objects each with a non-empty id and a string label.
    const Case cases[] = {
        {"node_send", Json{{"nodeId", "e"}}, "`line`"},
        {"node_send", Json{{"nodeId", "e"}, {"line", 5}}, "`line`"},
        {"node_send", Json{{"nodeId", "e"}, {"line", nullptr}}, "`line`"},
        {"node_send", Json(nullptr), "`nodeId`"},
        {"node_disconnect", Json{{"nodeId", 3}}, "`nodeId`"},
        {"node_connect", Json::object(), "`nodeSpec`"},
        {"node_connect", Json{{"nodeSpec", {{"id", "p"}, {"port", "7901"}}}}, "`port`"},
        {"node_connect", Json{{"nodeSpec", {{"id", "p"}, {"args", {"-v", 1}}}}}, "`args`"},
        {"node_provision", Json{{"nodeSpec", "user@host"}}, "`nodeSpec`"},
        {"notify", Json{{"title", "t"}}, "`body`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"tag", 3}}, "`tag`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"actions", "Permitir"}}, "`actions`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"actions", {{{"id", ""}, {"label", "x"}}}}}, "`actions`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"actions", {{{"id", "a"}}}}}, "`actions`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"actions", {{{"id", "a"}, {"label", 1}}}}}, "`actions`"},
        {"notify", Json{{"title", "t"}, {"body", "b"}, {"actions", Json::array({"a", "b"})}}, "`actions`"},
        {"notify_close", Json::object(), "`tag`"},
    };
    for (const Case& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.ok()) << c.command << " " << c.args.dump();
        EXPECT_NE(reply.error().find("argumento inválido"), std::string::npos) << reply.error();
        EXPECT_NE(reply.error().find(c.names), std::string::npos) << reply.error();
    }
    // Nothing reached the node, nothing was connected under "p".
    ASSERT_TRUE(call("node_send", Json{{"nodeId", "e"}, {"line", "probe"}}).ok());
    // Waits for the probe's echo, then syncs so any earlier stray output would also be in
    // emitted().
    m_shell.wait_emitted([](const auto& all) { return !all.empty(); });
    m_shell.sync();
    std::vector<std::string> lines;
    for (const auto& e : m_shell.emitted()) {
        if (e.event == "node-msg") lines.push_back(e.payload["line"]);
    }
    // Only the probe's echo arrived, so none of the refused node_send calls wrote to the node.
    EXPECT_EQ(lines, std::vector<std::string>{"got probe"});
    EXPECT_FALSE(m_app.pool().is_connected("p"));
}

TEST_F(CommandsTest, NodeCommandsAndEventsReachThePage) {
    // node_connect replies with the connected node's id.
    auto connected = call("node_connect", Json{{"nodeSpec", echo_spec("uno")}});
    ASSERT_TRUE(connected.ok()) << connected.error();
    EXPECT_EQ(connected.value(), Json("uno"));
    // node_send replies null once the line is accepted; the echo arrives later as a node-msg
    // event.
    auto sent = call("node_send", Json{{"nodeId", "uno"}, {"line", "hola"}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent.value(), Json(nullptr));
    ASSERT_TRUE(m_shell.wait_emitted([](const auto& all) { return !all.empty(); }));
    const auto first = m_shell.emitted().at(0);
    EXPECT_EQ(first.event, "node-msg");
    // Events go to the shell from the reader thread; the shell batches them onto the UI thread.
    EXPECT_EQ(first.payload, (Json{{"nodeId", "uno"}, {"line", "got hola"}}));

    // Sending to an id that was never connected fails with the id quoted.
    auto gone = call("node_send", Json{{"nodeId", "dos"}, {"line", "x"}});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "nodo 'dos' no conectado");
    // Disconnect is idempotent: a second disconnect of the same id still replies null.
    EXPECT_EQ(call("node_disconnect", Json{{"nodeId", "uno"}}).value(), Json(nullptr));
    EXPECT_EQ(call("node_disconnect", Json{{"nodeId", "uno"}}).value(), Json(nullptr));
}

// notify hands title and body to the shell unchanged, and an error from the shell's notification
// facility comes back verbatim as the command's error.
TEST_F(CommandsTest, NotifyPassesTextsAndFacilityErrorsThrough) {
    ASSERT_TRUE(call("notify", Json{{"title", "Permiso requerido"}, {"body", "La sesión abc pide aprobación"}}).ok());
    m_shell.sync();
    ASSERT_EQ(m_shell.notifications.size(), 1u);
    EXPECT_EQ(m_shell.notifications[0],
              std::make_pair(std::string("Permiso requerido"), std::string("La sesión abc pide aprobación")));
    // notify_error makes the shell's notify fail with this text.
    m_shell.notify_error = "org.freedesktop.Notifications no responde";
    auto failed = call("notify", Json{{"title", "t"}, {"body", "b"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "org.freedesktop.Notifications no responde");
}

TEST_F(CommandsTest, NotifyButtonsReportPressesAndTheClickShowsTheWindow) {
    // "default" is the button that stands for a click on the notification itself; the other two
    // are plain buttons.
    const Json actions =
        Json::array({Json{{"id", "default"}, {"label", "Abrir"}}, Json{{"id", "opt:allow"}, {"label", "Permitir"}},
                     Json{{"id", "opt:reject"}, {"label", "Rechazar"}}});
    ASSERT_TRUE(
        call("notify", Json{{"title", "Permiso requerido"}, {"body", "b"}, {"tag", "n~s~1"}, {"actions", actions}})
            .ok());
    ASSERT_TRUE(call("notify", Json{{"title", "Turno completado"}, {"body", "b"}}).ok());
    m_shell.sync();
    ASSERT_EQ(m_shell.notify_requests.size(), 2u);
    // The shell records each request; the first carries the tag, the buttons in their given order
    // and an on_action callback.
    const NotifyRequest asked = m_shell.notify_requests[0];
    EXPECT_EQ(asked.tag, "n~s~1");
    std::vector<std::pair<std::string, std::string>> buttons;
    for (const auto& a : asked.actions) buttons.emplace_back(a.id, a.label);
    EXPECT_EQ(buttons, (std::vector<std::pair<std::string, std::string>>{
                           {"default", "Abrir"}, {"opt:allow", "Permitir"}, {"opt:reject", "Rechazar"}}));
    ASSERT_TRUE(asked.on_action) << "buttons need a way back";
    // Without tag or actions, the request has an empty tag and no callback.
    EXPECT_TRUE(m_shell.notify_requests[1].tag.empty());
    EXPECT_FALSE(m_shell.notify_requests[1].on_action) << "nothing to press on a plain notification";

    // Collects the payloads of notify-action events only, in emission order.
    const auto presses = [&] {
        std::vector<Json> out;
        for (const auto& e : m_shell.emitted())
            if (e.event == "notify-action") out.push_back(e.payload);
        return out;
    };
    // A plain button press, run on the UI thread as the shell would, only emits the event with tag
    // and action.
    m_shell.on_ui([&] { asked.on_action("opt:allow"); });
    m_shell.sync();
    EXPECT_EQ(presses(), (std::vector<Json>{Json{{"tag", "n~s~1"}, {"action", "opt:allow"}}}));
    const auto asked_for = [&](const char* op) {
        return std::count(m_shell.log.begin(), m_shell.log.end(), std::string(op));
    };
    EXPECT_EQ(asked_for("window_show"), 0) << "a button is answered without the window";

    // "default" emits the event too and also shows and focuses the window, once each.
    m_shell.on_ui([&] { asked.on_action("default"); });
    m_shell.sync();
    EXPECT_EQ(presses().size(), 2u);
    EXPECT_EQ(presses().back(), (Json{{"tag", "n~s~1"}, {"action", "default"}}));
    EXPECT_EQ(asked_for("window_show"), 1) << "the click on the notification shows the window";
    EXPECT_EQ(asked_for("window_focus"), 1);

    // notify_close passes the tag to the shell and replies null.
    EXPECT_EQ(call("notify_close", Json{{"tag", "n~s~1"}}).value(), Json(nullptr));
    EXPECT_EQ(m_shell.closed_tags, std::vector<std::string>{"n~s~1"});
}

// update_install replies null and installs once; with fail set, the updater's error text comes
// back verbatim.
TEST_F(CommandsTest, UpdateInstallAndRestart) {
    EXPECT_EQ(call("update_install", Json::object()).value(), Json(nullptr));
    EXPECT_EQ(m_updater->installs, 1);
    m_updater->fail = "ya está al día";
    // A null args value is accepted, since update_install reads no arguments.
    auto current = call("update_install", nullptr);
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error(), "ya está al día");

    // The command gets two syncs to reach the shell's restart; afterwards one restart is counted
    // and the call has no reply.
    const auto index = m_shell.invoke("app_restart", Json::object());
    m_shell.sync();
    m_shell.sync();
    EXPECT_EQ(m_shell.restarts, 1);
    EXPECT_FALSE(m_shell.calls()[index].reply) << "app_restart must not reply";
}

// Without an updater, update_install must still reply, with a non-empty error.
TEST(CommandsWithoutUpdater, UpdateInstallFailsClearly) {
    FakeShell shell;
    App app(shell, nullptr);
    shell.set_command_handler(
        [&](const std::string& c, const Json& a, Reply r) { app.dispatcher().dispatch(c, a, std::move(r)); });
    auto reply = shell.wait_reply(shell.invoke("update_install", Json::object()));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok());
    EXPECT_FALSE(reply->error().empty());
}

} // namespace
} // namespace qvn::app

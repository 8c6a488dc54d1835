/*
 * Implements the Shell interface with a worker thread standing in for the UI thread and no
 * display. post queues tasks in a deque under m_mutex, and the worker runs them in FIFO order with
 * the lock released. m_changed is the one condition variable behind every wait: new tasks,
 * stopping, replies, emitted events, exit and restart. invoke records a Call and then posts the
 * handler, whose reply callback fills that record in. The window, tray and tray-image operations
 * check the thread through require_ui, record into plain fields, and are read by tests after
 * sync().
 */
#include "fake_shell.h"

#include <stdexcept>

namespace qvn::test {

FakeShell::FakeShell() {
    // The worker wakes when stopping or when work is queued; it returns only once the queue is
    // empty, so tasks posted before destruction still run.
    m_ui = std::thread([this] {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The lock is dropped around the task so that a task may post, emit or reply, all of
            // which take m_mutex, without deadlocking; the notify afterwards wakes waiters whose
            // predicates read state the task changed.
            lock.unlock();
            task();
            lock.lock();
            m_changed.notify_all();
        }
    });
}

// Setting m_stopping under the lock, then joining, lets the worker drain what is queued before the
// thread ends.
FakeShell::~FakeShell() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    m_ui.join();
}

// Throws std::logic_error naming the operation, so a test fails loudly when the application
// touches UI-only calls from another thread.
void FakeShell::require_ui(const char* what) {
    if (!on_ui_thread()) throw std::logic_error(std::string(what) + " called off the UI thread");
}

void FakeShell::post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_changed.notify_all();
}

// The mutex, condition variable and flag live on this stack frame and are captured by reference;
// that holds only because this call waits for the task. It must run off the UI thread, since the
// worker takes the posted task only after the current one returns.
void FakeShell::on_ui(const std::function<void()>& task) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    post([&] {
        task();
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    });
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
}

// The slot is reserved under the lock before posting, so the reply callback knows which Call to
// fill even if other invokes grow m_calls meanwhile. The command and args are copied into the task
// because the handler runs later, on the UI thread. replied_on_ui records which thread actually
// answered, since a reply may come from any thread.
std::size_t FakeShell::invoke(const std::string& command, Json args) {
    std::size_t index;
    {
        std::lock_guard lock(m_mutex);
        index = m_calls.size();
        m_calls.push_back(Call{command, args, std::nullopt, false});
    }
    post([this, index, command, args] {
        m_handler(command, args, [this, index](Result<Json> result) {
            std::lock_guard lock(m_mutex);
            m_calls[index].reply = std::move(result);
            m_calls[index].replied_on_ui = on_ui_thread();
            m_changed.notify_all();
        });
    });
    return index;
}

// wait_for with a predicate returns false on timeout, giving nullopt. `index` must come from
// invoke, because operator[] is unchecked.
std::optional<Result<Json>> FakeShell::wait_reply(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_calls[index].reply.has_value(); })) return std::nullopt;
    return m_calls[index].reply;
}

std::vector<FakeShell::Call> FakeShell::calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

bool FakeShell::wait_emitted(const std::function<bool(const std::vector<Emitted>&)>& done,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return done(m_emitted); });
}

void FakeShell::set_command_handler(CommandHandler handler) { m_handler = std::move(handler); }

void FakeShell::set_host_info(HostInfo info) { host_info = std::move(info); }

// The hook runs on the UI thread and its failure becomes run's error. Otherwise this blocks until
// exit() or restart(). A restart without an exit code answers 0.
Result<int> FakeShell::run(StartupHook hook) {
    std::optional<Result<void>> started;
    on_ui([&] { started = hook(); });
    if (!started->ok()) return Error{started->error()};
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return exit_code.has_value() || restarts > 0; });
    return exit_code.value_or(0);
}

// A set notify_error makes both notify overloads fail before anything is recorded.
Result<void> FakeShell::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(m_mutex);
    if (notify_error) return error(*notify_error);
    notifications.emplace_back(title, body);
    return {};
}

Result<void> FakeShell::notify(const NotifyRequest& request) {
    std::lock_guard lock(m_mutex);
    if (notify_error) return error(*notify_error);
    notifications.emplace_back(request.title, request.body);
    notify_requests.push_back(request);
    return {};
}

Result<void> FakeShell::notify_close(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    closed_tags.push_back(tag);
    return {};
}

void FakeShell::emit(const std::string& event, Json&& payload) {
    std::lock_guard lock(m_mutex);
    m_emitted.push_back(Emitted{event, std::move(payload)});
    m_changed.notify_all();
}

// `items` is comma-joined JSON arrays, so wrapping it in brackets parses them as one array. For
// example, `["a",1],["b",2]` with count 2 yields two Emitted entries. On a count mismatch it
// throws before recording anything, and each item's element 0 is the event and element 1 the
// payload.
void FakeShell::emit_framed(std::string&& items, std::size_t count) {
    const Json parsed = Json::parse("[" + items + "]");
    if (parsed.size() != count) throw std::runtime_error("framed events miscounted: " + items);
    std::lock_guard lock(m_mutex);
    for (const auto& item : parsed) m_emitted.push_back(Emitted{item.at(0).get<std::string>(), item.at(1)});
    m_changed.notify_all();
}

// It logs before checking, so refused images are still logged. rfind at position 0 is a prefix
// test for the eight-byte PNG signature.
Result<void> FakeShell::load_tray_image(const std::string& png) {
    require_ui("load_tray_image");
    log.push_back("load_tray_image");
    // The PNG signature is as far as a fake decodes.
    if (!tray_image_ok || png.rfind("\x89PNG\r\n\x1a\n", 0) != 0) return error("not a PNG");
    return {};
}

Result<void> FakeShell::create_window(const WindowConfig& config) {
    require_ui("create_window");
    log.push_back("create_window");
    if (window_error) return error(*window_error);
    window = config;
    window_visible = true;
    return {};
}

Result<void> FakeShell::create_tray(TrayConfig config) {
    require_ui("create_tray");
    log.push_back("create_tray");
    tray = std::move(config);
    return {};
}

// Dereferences `tray`, so create_tray must have run first. Every item with a matching id is
// updated.
Result<void> FakeShell::tray_set_checked(const std::string& item_id, bool checked) {
    require_ui("tray_set_checked");
    log.push_back("tray_set_checked " + item_id + (checked ? " on" : " off"));
    for (auto& item : tray->items) {
        if (item.id == item_id) item.checked = checked;
    }
    return {};
}

// The fake holds at most one window, so a label matches only the one given to create_window.
bool FakeShell::has_window(const std::string& label) { return window && window->label == label; }

Result<bool> FakeShell::window_is_visible(const std::string& label) {
    require_ui("window_is_visible");
    if (!has_window(label)) return error("no window");
    return window_visible;
}

// Expands to the four window operations. Each logs its name before the label check, so calls on a
// missing window still appear in `log`.
#define QVN_FAKE_WINDOW_OP(fn, effect)                     \
    Result<void> FakeShell::fn(const std::string& label) { \
        require_ui(#fn);                                   \
        log.push_back(#fn);                                \
        if (!has_window(label)) return error("no window"); \
        effect;                                            \
        return {};                                         \
    }
QVN_FAKE_WINDOW_OP(window_show, window_visible = true)
QVN_FAKE_WINDOW_OP(window_hide, window_visible = false)
QVN_FAKE_WINDOW_OP(window_unminimize, (void)0)
QVN_FAKE_WINDOW_OP(window_focus, (void)0)
#undef QVN_FAKE_WINDOW_OP

Result<bool> FakeShell::autostart_is_enabled() {
    // The autostart calls are not tied to the UI thread. Setting autostart_state to an Error makes
    // the query fail until enable or disable overwrites it.
    log.push_back("autostart_is_enabled");
    return autostart_state;
}

Result<void> FakeShell::autostart_enable() {
    log.push_back("autostart_enable");
    autostart_state = true;
    return {};
}

Result<void> FakeShell::autostart_disable() {
    log.push_back("autostart_disable");
    autostart_state = false;
    return {};
}

// exit and restart change state under m_mutex and notify, which is what releases the wait in run.
void FakeShell::exit(int code) {
    require_ui("exit");
    std::lock_guard lock(m_mutex);
    exit_code = code;
    m_changed.notify_all();
}

void FakeShell::restart() {
    require_ui("restart");
    std::lock_guard lock(m_mutex);
    ++restarts;
    m_changed.notify_all();
}

} // namespace qvn::test

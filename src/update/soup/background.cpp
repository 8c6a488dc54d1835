/*
 * Runs update checks and installs on GLib's thread pool through GTask and hands their results back
 * on the caller's main context. run_job gives a Job to the task, which deletes it through the task
 * data's destroy notify. The worker fills out, and the completion callback passes out, or the
 * fallback, to done. The check loop re-arms itself with a seconds timer after each finished pass,
 * and the shared state's stopped flag ends it.
 */
#include "update/soup/background.h"

#include <gio/gio.h>

#include <memory>
#include <optional>

#include "update/soup/soup_fetcher.h"

namespace qvn::update {
namespace {

// Work for the worker pool and its outcome; the completion callback runs on the caller's context.
template <class Out>
struct Job {
    Settings settings;
    std::function<Out(const Settings&)> work;
    std::function<void(const Out&)> done;
    Out fallback;  // what `done` gets if `work` threw
    // Empty until the worker sets it, and still empty when work threw.
    std::optional<Out> out;
};

template <class Out>
void run_job(std::unique_ptr<Job<Out>> job) {
    // GTask queues this callback on the thread-default main context that is current when
    // g_task_new runs, which is why done runs there.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* j = static_cast<Job<Out>*>(g_task_get_task_data(G_TASK(result)));
            try {
                j->done(j->out ? *j->out : j->fallback);
            } catch (...) {
                // A failing receiver must not take the main loop down with it.
            }
        },
        nullptr);
    // The task now owns the job and deletes it when the task is finalized, after the callback has
    // run.
    g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<Job<Out>*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* j = static_cast<Job<Out>*>(data);
        try {
            j->out = j->work(j->settings);
        } catch (...) {
            j->out.reset();
        }
        // The boolean only signals completion; the outcome travels in the Job.
        g_task_return_boolean(t, TRUE);
    });
    // Drops the creator's reference; running the task in a thread keeps its own reference until
    // the callback has returned.
    g_object_unref(task);
}

}  // namespace

struct CheckLoopState {
    Settings settings;
    std::function<void(const std::string&)> announce;
    unsigned interval_s;
    bool stopped = false;
    // 0 when no timeout is pending.
    guint timer = 0;
};

namespace {

using Loop = CheckLoopState;

void pass(std::shared_ptr<Loop> loop) {
    // Cleared first because the timeout that called this has already removed itself by returning
    // G_SOURCE_REMOVE.
    loop->timer = 0;
    if (loop->stopped) return;
    auto job = std::make_unique<Job<std::optional<std::string>>>(Job<std::optional<std::string>>{
        loop->settings, nullptr, nullptr, std::nullopt, std::nullopt});
    job->work = [](const Settings& s) {
        SoupFetcher fetcher(s.ca_file);
        return newer_version(s, fetcher);
    };
    // The completion holds a shared_ptr to the state, so the state outlives the CheckLoop while a
    // pass runs; stopped then keeps it from announcing or re-arming.
    job->done = [loop](const std::optional<std::string>& version) {
        if (loop->stopped) return;
        if (version) loop->announce(*version);
        // The wait starts after the pass and holds no thread.
        auto* again = new std::shared_ptr<Loop>(loop);
        loop->timer = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, loop->interval_s,
            [](gpointer data) {
                pass(*static_cast<std::shared_ptr<Loop>*>(data));
                return G_SOURCE_REMOVE;
            },
            again, [](gpointer data) { delete static_cast<std::shared_ptr<Loop>*>(data); });
    };
    run_job(std::move(job));
}

}  // namespace

CheckLoop::~CheckLoop() {
    // A moved-from CheckLoop has no state.
    if (!m_state) return;
    m_state->stopped = true;
    // Removing the timer frees its shared_ptr copy. A pass already on the pool still finishes, but
    // its completion sees stopped and does nothing.
    if (m_state->timer) g_source_remove(m_state->timer);
    m_state->timer = 0;
}

CheckLoop start_check_loop(Settings settings, std::function<void(const std::string&)> announce, unsigned interval_s) {
    auto state = std::make_shared<Loop>(Loop{std::move(settings), std::move(announce), interval_s});
    pass(state);
    return CheckLoop(state);
}

void install_update_async(Settings settings, std::function<void(const Result<Unit>&)> done) {
    auto job = std::make_unique<Job<Result<Unit>>>(Job<Result<Unit>>{
        std::move(settings), nullptr, nullptr, Result<Unit>::failure("error interno del updater"), std::nullopt});
    job->work = [](const Settings& s) {
        SoupFetcher fetcher(s.ca_file);
        return install_update(s, fetcher);
    };
    job->done = std::move(done);
    run_job(std::move(job));
}

}  // namespace qvn::update

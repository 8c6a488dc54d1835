#include "app/page_link.h"

namespace qvn::app {

void PageLink::post(std::function<void(Shell&)> task) {
    std::shared_lock lock(m_mutex);
    if (!m_shell) return;
    Shell* shell = m_shell;
    shell->post([shell, task = std::move(task)] { task(*shell); });
}

void PageLink::emit(const std::string& event, nlohmann::json&& payload) {
    // Shells take events from any thread and batch them onto the UI thread themselves, so a node
    // line goes straight there instead of first taking a task of its own through the UI queue.
    std::shared_lock lock(m_mutex);
    if (m_shell) m_shell->emit(event, std::move(payload));
}

void PageLink::emit_lines(bridge::FramedLines&& lines) {
    // Held while the shell makes the reader wait for the page: shells release every waiting
    // reader when their loop ends, before the application detaches.
    std::shared_lock lock(m_mutex);
    if (m_shell) m_shell->emit_framed(std::move(lines.text), lines.count);
}

void PageLink::reply(const Reply& reply, Result<Json> result) {
    post([reply, result = std::move(result)](Shell&) { reply(result); });
}

Result<void> PageLink::notify(const std::string& title, const std::string& body) {
    std::shared_lock lock(m_mutex);
    if (!m_shell) return error("la aplicación se está cerrando");
    return m_shell->notify(title, body);
}

Result<void> PageLink::notify(const NotifyRequest& request) {
    std::shared_lock lock(m_mutex);
    if (!m_shell) return error("la aplicación se está cerrando");
    return m_shell->notify(request);
}

Result<void> PageLink::notify_close(const std::string& tag) {
    std::shared_lock lock(m_mutex);
    if (!m_shell) return error("la aplicación se está cerrando");
    return m_shell->notify_close(tag);
}

void PageLink::detach() {
    std::unique_lock lock(m_mutex);
    m_shell = nullptr;
}

} // namespace qvn::app

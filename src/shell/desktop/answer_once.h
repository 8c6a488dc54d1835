// One page request's way back: the first answer is delivered and later ones are ignored; dropped
// unanswered (a handler that lost it, a throw), it answers "la solicitud quedó sin respuesta" so
// the page's promise always settles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "shell/shell.h"

namespace qvn::desktop {

class AnswerOnce {
public:
    // `deliver` gets the one answer, on the thread that gives it (or drops the last copy).
    explicit AnswerOnce(std::function<void(Result<Json>)> deliver) : m_deliver(std::move(deliver)) {}
    ~AnswerOnce() { answer(error("la solicitud quedó sin respuesta")); }
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;

    void answer(Result<Json> result) {
        if (m_answered.exchange(true)) return;
        try {
            m_deliver(std::move(result));
        } catch (...) {
            // The page is gone or the answer cannot be encoded: nobody is left to tell.
        }
    }

    // A Reply for the command handler; copies share this one answer.
    static Reply reply(std::function<void(Result<Json>)> deliver) {
        auto once = std::make_shared<AnswerOnce>(std::move(deliver));
        return [once](Result<Json> result) { once->answer(std::move(result)); };
    }

private:
    std::function<void(Result<Json>)> m_deliver;
    std::atomic<bool> m_answered{false};
};

} // namespace qvn::desktop

/*
 * Runs a function on a named thread and reports its end through an event shared with the owning
 * object. The thread sets its name, runs the body, logs what it throws, frees the body and sets
 * the event last. The owner waits on that event when the wait must be bounded, and joins the
 * thread itself otherwise.
 */
#include "src/utils/named_thread.h"

#include <pthread.h>

#include <exception>

#include "src/core/logging_manager.h"
#include "src/utils/sync.h"

namespace nimbex {

// Held by both the object and the running thread, so the event still exists when a detached thread
// outlives its object.
struct NamedThread::State {
    Event finished;
};

void set_current_thread_name(const std::string& name) {
    // Linux keeps at most 15 bytes of a thread name.
    size_t cut = name.size();
    // Steps back while the first dropped byte is a continuation byte: 14 ASCII letters and "ä"
    // make 16 bytes, and the cut moves from 15 to 14.
    if (cut > 15) {
        cut = 15;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    }
    pthread_setname_np(pthread_self(), name.substr(0, cut).c_str());
}

NamedThread::NamedThread(std::string name, std::function<void()> body, std::string logger_name)
    : _name(std::move(name)), _state(std::make_shared<State>()) {
    // The thread captures copies and the shared state, not the object, which may therefore be
    // moved while the body runs.
    _thread = std::thread([state = _state, thread_name = _name, body = std::move(body),
                           logger_name = std::move(logger_name)]() mutable {
        set_current_thread_name(thread_name);
        try {
            if (body) body();
        } catch (const std::exception& e) {
            // Logging can throw as well, and an exception leaving the thread function would end
            // the process through std::terminate.
            try {
                Logger(logger_name).error("Thread {} ended by an unexpected error: {}", thread_name, e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                Logger(logger_name).error("Thread {} ended by an unexpected error of unknown type", thread_name);
            } catch (...) {
            }
        }
        // Release what the body holds before telling waiters it has ended.
        try {
            body = nullptr;
        } catch (...) {
        }
        state->finished.set();
    });
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : _name(std::move(other._name)), _state(std::move(other._state)), _thread(std::move(other._thread)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a std::thread that is still joinable calls std::terminate, so the old
        // thread is waited for first, without a limit.
        join();
        _name = std::move(other._name);
        _state = std::move(other._state);
        _thread = std::move(other._thread);
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

bool NamedThread::joinable() const { return _thread.joinable(); }

bool NamedThread::running() const { return _state && !_state->finished.is_set(); }

bool NamedThread::join_for(std::chrono::milliseconds timeout) {
    // True here means there is nothing to join; a detached thread may still be running.
    if (!_thread.joinable()) return true;
    if (_thread.get_id() == std::this_thread::get_id()) return false;  // a thread cannot wait for itself
    if (!_state->finished.wait_for(timeout)) return false;
    // The event is set as the thread's last step, so this join is short.
    _thread.join();
    return true;
}

void NamedThread::join() {
    if (!_thread.joinable()) return;
    if (_thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own body: joining would deadlock, so let it finish on its own.
        _thread.detach();
        return;
    }
    _thread.join();
}

void NamedThread::detach() {
    if (_thread.joinable()) _thread.detach();
}

}  // namespace nimbex

#pragma once
// A thread with a Linux name (cut to 15 characters) whose body never lets an exception escape:
// anything thrown is logged at ERROR on the given logger name and the thread ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nimbex {

// Gives the calling thread its Linux name, cut to 15 bytes without splitting a UTF-8 sequence.
void set_current_thread_name(const std::string& name);

class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body, std::string logger_name = "nimbex.thread");
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // Joins (unbounded) when still joinable; use join_for before to bound the wait.
    ~NamedThread();

    const std::string& name() const { return _name; }
    bool joinable() const;
    bool running() const;  // body has not returned yet
    // Waits up to the time-out for the body to end; joins and returns true when it did,
    // otherwise detaches-safe state is kept and false is returned (the body owns what it uses).
    bool join_for(std::chrono::milliseconds timeout);
    void join();
    // Gives up on the thread: it keeps running on its own (its body must own what it uses).
    void detach();

private:
    struct State;
    std::string _name;
    std::shared_ptr<State> _state;
    std::thread _thread;
};

}  // namespace nimbex

#pragma once
// The task runtime: a pool of worker threads that runs spawned tasks, handles that can be polled
// or waited on, and task sets that hand out results in completion order and cancel the rest when
// they are dropped.
//
// A task's cancellation is cooperative: every task runs with a CancelToken, and the blocking waits
// of the program (the HTTP client's requests) watch the token of the task they run in, so that a
// cancelled task stops at its next wait for the network.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace vandrel::platform {

class CancelToken {
public:
    void cancel();
    bool cancelled() const;
    // Runs `callback` once when the token is cancelled (at once when it already is).
    // The returned id removes it again.
    std::uint64_t on_cancel(std::function<void()> callback);
    void remove(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// The token of the task that runs on this thread; null outside tasks.
std::shared_ptr<CancelToken> current_cancel_token();

// Thrown by a wait that was interrupted because its task was cancelled.
struct TaskCancelled : std::exception {
    const char* what() const noexcept override { return "task was cancelled"; }
};

// A task that ended without a result: it threw something other than InstallerError, or it was cancelled.
struct TaskJoinError : std::exception {
    std::string description;
    explicit TaskJoinError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
};

// Starts the worker pool. Throws std::system_error when no thread can be started.
void start_runtime();
// Runs `job` on a worker thread, with `token` as the task's token.
void post(std::function<void()> job, std::shared_ptr<CancelToken> token);

namespace detail {

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
};

template <class T>
void run_into(TaskState<T>& state, const std::function<T()>& fn) {
    std::optional<T> value;
    std::exception_ptr error;
    if (state.token->cancelled()) {
        error = std::make_exception_ptr(TaskCancelled{});
    } else {
        try {
            value.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
    }
    std::lock_guard guard(state.mutex);
    state.value = std::move(value);
    state.error = error;
    state.done = true;
    state.done_cv.notify_all();
}

// What waiting on a finished task gives: its value, its InstallerError, or a TaskJoinError.
template <class T>
T take_outcome(std::optional<T>& value, std::exception_ptr error, std::uint64_t task_id) {
    if (!error) return std::move(*value);
    try {
        std::rethrow_exception(error);
    } catch (const InstallerError&) {
        throw;
    } catch (const TaskCancelled&) {
        throw TaskJoinError("task " + std::to_string(task_id) + " was cancelled");
    } catch (const std::exception& e) {
        throw TaskJoinError("task " + std::to_string(task_id) + " panicked with message " + quote_text(e.what()));
    } catch (...) {
        throw TaskJoinError("task " + std::to_string(task_id) + " panicked");
    }
}

std::uint64_t next_task_id();

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const {
        std::lock_guard guard(state_->mutex);
        return state_->done;
    }
    // Blocks until the task has ended; gives its value or throws its failure.
    T wait() {
        std::unique_lock lock(state_->mutex);
        state_->done_cv.wait(lock, [&] { return state_->done; });
        auto state = std::move(state_);
        return detail::take_outcome(state->value, state->error, id_);
    }
    void abort() { state_->token->cancel(); }

private:
    template <class U>
    friend TaskHandle<U> spawn(std::function<U()> fn);
    std::shared_ptr<detail::TaskState<T>> state_;
    std::uint64_t id_ = 0;
};

template <class T>
TaskHandle<T> spawn(std::function<T()> fn) {
    TaskHandle<T> handle;
    handle.state_ = std::make_shared<detail::TaskState<T>>();
    handle.id_ = detail::next_task_id();
    auto state = handle.state_;
    post([state, fn = std::move(fn)] { detail::run_into(*state, fn); }, state->token);
    return handle;
}

// Tasks whose results are taken in the order in which they finish. Dropping the set cancels
// every task still in it and waits until they have stopped.
template <class T>
class TaskSet {
public:
    TaskSet() : shared_(std::make_shared<Shared>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_and_wait(); }

    void spawn(std::function<T()> fn) {
        auto token = std::make_shared<CancelToken>();
        std::uint64_t id = detail::next_task_id();
        {
            std::lock_guard guard(shared_->mutex);
            shared_->tokens.emplace(id, token);
            ++shared_->running;
        }
        auto shared = shared_;
        post(
            [shared, token, id, fn = std::move(fn)] {
                Outcome outcome{id, std::nullopt, nullptr};
                if (token->cancelled()) {
                    outcome.error = std::make_exception_ptr(TaskCancelled{});
                } else {
                    try {
                        outcome.value.emplace(fn());
                    } catch (...) {
                        outcome.error = std::current_exception();
                    }
                }
                std::lock_guard guard(shared->mutex);
                shared->tokens.erase(id);
                shared->finished.push_back(std::move(outcome));
                --shared->running;
                shared->cv.notify_all();
            },
            token);
    }

    bool empty() const {
        std::lock_guard guard(shared_->mutex);
        return shared_->running == 0 && shared_->finished.empty();
    }

    // The next task to finish: its value, or its failure thrown (InstallerError as it was thrown,
    // anything else as TaskJoinError). nullopt when the set holds no task.
    std::optional<T> join_next() {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return !shared_->finished.empty() || shared_->running == 0; });
        if (shared_->finished.empty()) return std::nullopt;
        Outcome outcome = std::move(shared_->finished.front());
        shared_->finished.pop_front();
        lock.unlock();
        return detail::take_outcome(outcome.value, outcome.error, outcome.id);
    }

    void cancel_and_wait() {
        std::vector<std::shared_ptr<CancelToken>> tokens;
        {
            std::lock_guard guard(shared_->mutex);
            for (auto& [id, token] : shared_->tokens) tokens.push_back(token);
        }
        for (auto& token : tokens) token->cancel();
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return shared_->running == 0; });
        shared_->finished.clear();
    }

private:
    struct Outcome {
        std::uint64_t id;
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t running = 0;
        std::deque<Outcome> finished;
        std::map<std::uint64_t, std::shared_ptr<CancelToken>> tokens;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace vandrel::platform

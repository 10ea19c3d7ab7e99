#pragma once
// The task runtime: a pool of worker threads that runs spawned tasks, handles that can be polled
// or waited on, and task sets that hand out results in completion order and cancel the rest when
// they are dropped.
//
// A task's cancellation is cooperative: every task runs with a CancelToken, and the blocking waits
// of the program (the HTTP client's requests) watch the token of the task they run in, so that a
// cancelled task stops at its next wait for the network.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "platform/text.hpp"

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

// The text for a failure that is no InstallerError, where a front end or a task boundary shows it
// as one: "out of memory" for a failed allocation (also one of a size beyond what can be held), a
// system failure as the operating system's rendering, anything else with its own words. Never
// throws: short of memory it gives "out of memory", which takes none.
std::string unexpected_failure_text(std::exception_ptr failure) noexcept;

// Runs `work` and gives what it gives. A failure that is no InstallerError leaves it as one, with
// the text above, so that it reaches the user as that work's failure.
template <class Work>
decltype(auto) as_installer_failure(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const InstallerError&) {
        throw;
    } catch (...) {
        throw InstallerError(unexpected_failure_text(std::current_exception()));
    }
}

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
    // Moved, not copied: a failure shared with the worker could be freed here while the waiter
    // still reads it, behind reference counts that the thread checker cannot see.
    state.value = std::move(value);
    state.error = std::move(error);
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
        throw TaskJoinError("task " + std::to_string(task_id) + " panicked with message " + text::quoted_whole(e.what()));
    } catch (...) {
        throw TaskJoinError("task " + std::to_string(task_id) + " panicked");
    }
}

std::uint64_t next_task_id();

// The failure of a set's entry whose every Completion went away without ending it.
struct EndedWithoutResult : std::exception {
    const char* what() const noexcept override { return "ended without a result"; }
};

// What a TaskSet and the completions of its entries share.
template <class T>
struct SetState {
    struct Outcome {
        std::uint64_t id;
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running = 0;
    std::list<Outcome> finished;
    std::map<std::uint64_t, std::shared_ptr<CancelToken>> tokens;

    // Moves the one outcome that `slot` holds to the finished ones. Each entry's outcome is made
    // when the entry is added, so that ending it allocates nothing and cannot fail: an entry that
    // could not be ended would hold its set for ever.
    void finish(std::list<Outcome>& slot) noexcept {
        std::lock_guard guard(mutex);
        tokens.erase(slot.front().id);
        finished.splice(finished.end(), slot);
        --running;
        cv.notify_all();
    }
};

}  // namespace detail

// A handle on a spawned task. wait() gives the task's result once and leaves the handle empty;
// an empty handle (waited on, or never given a task) counts as finished and ignores abort().
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard guard(state_->mutex);
        return state_->done;
    }
    // Blocks until the task has ended; gives its value or throws its failure.
    T wait() {
        // Declared before the lock, so that the state (and its mutex) outlives the lock even when
        // this is the last reference to it.
        std::shared_ptr<detail::TaskState<T>> state = std::move(state_);
        if (!state) throw TaskJoinError("task " + std::to_string(id_) + " has no result to wait for");
        std::unique_lock lock(state->mutex);
        state->done_cv.wait(lock, [&] { return state->done; });
        return detail::take_outcome(state->value, std::move(state->error), id_);
    }
    void abort() {
        if (state_) state_->token->cancel();
    }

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

// The far end of one entry of a TaskSet: whoever holds it (a worker thread, or the HTTP client's
// I/O thread for a transfer) ends the entry with a value or a failure. Copies share the entry and
// the first ending counts. Once the last copy is gone without an ending, the entry ends as a task
// that failed, so a set never waits for an entry that nothing can finish any more.
template <class T>
class Completion {
public:
    Completion() = default;
    // Cancelled when the set is cancelled or dropped; the work behind the entry watches it.
    const std::shared_ptr<CancelToken>& token() const { return slot_->token; }
    // A value that cannot be moved into the entry fails it instead.
    void succeed(T value) noexcept {
        if (slot_->ended.exchange(true)) return;
        auto& outcome = slot_->outcome.front();
        try {
            outcome.value.emplace(std::move(value));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        slot_->set->finish(slot_->outcome);
    }
    void fail(std::exception_ptr error) noexcept {
        if (slot_->ended.exchange(true)) return;
        slot_->outcome.front().error = std::move(error);
        slot_->set->finish(slot_->outcome);
    }

private:
    template <class U>
    friend class TaskSet;
    struct Slot {
        std::shared_ptr<detail::SetState<T>> set;
        std::list<typename detail::SetState<T>::Outcome> outcome;  // one, until the entry ends
        std::shared_ptr<CancelToken> token;
        std::atomic<bool> ended{false};
        ~Slot() {
            if (ended || !set) return;
            outcome.front().error = std::make_exception_ptr(detail::EndedWithoutResult{});
            set->finish(outcome);
        }
    };
    std::shared_ptr<Slot> slot_;
};

// Tasks whose results are taken in the order in which they finish. An entry is either run on a
// worker thread (spawn) or finished from elsewhere through its Completion (spawn_async), so that
// work which only waits, like a download, holds no thread. Dropping the set cancels every entry
// still in it and waits until each has ended.
template <class T>
class TaskSet {
public:
    TaskSet() : shared_(std::make_shared<detail::SetState<T>>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_and_wait(); }

    void spawn(std::function<T()> fn) {
        Completion<T> entry = add();
        auto token = entry.token();
        post(
            [entry, fn = std::move(fn)]() mutable {
                if (entry.token()->cancelled()) {
                    entry.fail(std::make_exception_ptr(TaskCancelled{}));
                    return;
                }
                try {
                    entry.succeed(fn());
                } catch (...) {
                    entry.fail(std::current_exception());
                }
            },
            std::move(token));
    }

    // Adds an entry and calls `start` with its Completion at once, on this thread; `start` hands
    // the Completion on to whatever ends the entry. A failure thrown by `start` ends the entry, and
    // cancels whatever it had already handed the Completion to, so that no work outlives the set.
    template <class Start>
    void spawn_async(Start&& start) {
        Completion<T> entry = add();
        try {
            start(entry);
        } catch (...) {
            // The failure first: the work it went to may end the entry as soon as it is cancelled.
            entry.fail(std::current_exception());
            entry.token()->cancel();
        }
    }

    bool empty() const {
        std::lock_guard guard(shared_->mutex);
        return shared_->running == 0 && shared_->finished.empty();
    }

    // The next entry to finish: its value, or its failure thrown (InstallerError as it was thrown,
    // anything else as TaskJoinError). nullopt when the set holds no entry.
    std::optional<T> join_next() {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return !shared_->finished.empty() || shared_->running == 0; });
        if (shared_->finished.empty()) return std::nullopt;
        auto outcome = std::move(shared_->finished.front());
        shared_->finished.pop_front();
        lock.unlock();
        return detail::take_outcome(outcome.value, std::move(outcome.error), outcome.id);
    }

    // Takes no memory of its own, so that the destructor can run while memory is short (when a
    // failure to get some is what ends the set): the tokens are cancelled one by one, each outside
    // the lock, since what it cancels may end its entry at once, which takes the lock.
    void cancel_and_wait() {
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            std::shared_ptr<CancelToken> next;
            for (auto& [id, token] : shared_->tokens) {
                if (!token->cancelled()) {
                    next = token;
                    break;
                }
            }
            if (!next) break;
            lock.unlock();
            next->cancel();
            lock.lock();
        }
        shared_->cv.wait(lock, [&] { return shared_->running == 0; });
        shared_->finished.clear();
    }

private:
    Completion<T> add() {
        auto slot = std::make_shared<typename Completion<T>::Slot>();
        const std::uint64_t id = detail::next_task_id();
        slot->outcome.push_back({id, std::nullopt, nullptr});
        slot->token = std::make_shared<CancelToken>();
        {
            std::lock_guard guard(shared_->mutex);
            shared_->tokens.emplace(id, slot->token);
            ++shared_->running;
        }
        // Only a slot that counts among the running entries may end one when it goes away.
        slot->set = shared_;
        Completion<T> entry;
        entry.slot_ = std::move(slot);
        return entry;
    }

    std::shared_ptr<detail::SetState<T>> shared_;
};

}  // namespace vandrel::platform

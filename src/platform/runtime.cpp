/*
 * Runs posted jobs on detached worker threads that share one queue, and gives each job its
 * cancellation token for as long as it runs. A post wakes an idle worker or starts another, and
 * the worker publishes the token in a thread-local before calling the job, which is where
 * current_cancel_token() finds it. One mutex guards the queue and the worker counts, and it is
 * released while a job runs. Separately, caught exceptions are turned into text that can be shown
 * to the user.
 */
#include "platform/runtime.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vandrel::platform {

void CancelToken::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard guard(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Taken out under the lock but run after it is released: the mutex is not recursive, so a
        // callback that called remove() or cancelled() on this token would otherwise deadlock.
        callbacks.swap(callbacks_);
    }
    for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::cancelled() const {
    std::lock_guard guard(mutex_);
    return cancelled_;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> callback) {
    {
        std::lock_guard guard(mutex_);
        if (!cancelled_) {
            std::uint64_t id = next_id_++;
            callbacks_.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    // Ids start at 1, so 0 matches no stored callback and passing it to remove() does nothing.
    return 0;
}

void CancelToken::remove(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    callbacks_.erase(id);
}

namespace {

thread_local std::shared_ptr<CancelToken> current_token;

// Workers are started as tasks arrive: a task never waits for another one to finish, because
// tasks block on the network and on files. Idle workers above the resident count go away.
class Pool {
public:
    void start() {
        std::lock_guard guard(mutex_);
        if (started_) return;
        started_ = true;
        unsigned resident = std::thread::hardware_concurrency();
        resident_ = resident == 0 ? 4 : resident;
        start_worker_locked();
    }

    void post(std::function<void()> job, std::shared_ptr<CancelToken> token) {
        std::lock_guard guard(mutex_);
        queue_.push_back({std::move(job), std::move(token)});
        // An idle worker that was notified but has not woken yet still counts as idle, so the
        // comparison is with the queue length, not zero: with one idle worker and two jobs queued,
        // 1 < 2 starts another.
        if (idle_ < queue_.size()) {
            if (workers_ < max_workers) {
                try {
                    start_worker_locked();
                    return;
                } catch (...) {
                    // Fall back on the workers there are: the job is queued already.
                }
            }
        }
        cv_.notify_one();
    }

private:
    static constexpr std::size_t max_workers = 512;
    struct Job {
        std::function<void()> fn;
        std::shared_ptr<CancelToken> token;
    };

    void start_worker_locked() {
        std::thread([this] { work(); }).detach();
        // Counted only once the thread exists, so a failed start leaves the count right. The new
        // worker blocks on the mutex the caller holds until this is done.
        ++workers_;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // False only when the queue is still empty after ten seconds, so a worker that leaves
            // strands no job.
            bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                if (workers_ > resident_) {
                    --workers_;
                    return;
                }
                continue;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            current_token = job.token;
            // Called with no handler around it: an exception that escaped a job would terminate
            // the process.
            job.fn();
            current_token.reset();
            // Destroys what the job captured while the lock is still released, since a destructor
            // may run code that posts again.
            job = Job{};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    std::size_t resident_ = 4;
    bool started_ = false;
};

// Never destroyed: detached workers may still be waiting on it while the process exits.
Pool& pool() {
    static Pool* the_pool = new Pool();
    return *the_pool;
}

std::atomic<std::uint64_t> task_ids{1};

}  // namespace

std::shared_ptr<CancelToken> current_cancel_token() { return current_token; }

std::string unexpected_failure_text(std::exception_ptr failure) noexcept {
    if (!failure) return "unexpected failure";
    try {
        // The inner handlers allocate while building their text; the outer try catches a failure
        // there. Derived types come before their bases, filesystem_error before system_error.
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            return "out of memory";
        } catch (const std::length_error& e) {
            return "out of memory: " + text::shown_value(e.what());
        } catch (const std::filesystem::filesystem_error& e) {
            return from_io_error(e).message;
        } catch (const std::system_error& e) {
            if (e.code().category() == std::system_category() || e.code().category() == std::generic_category())
                return from_io_error(e.code()).message;
            return "system failure: " + text::shown_value(e.what());
        } catch (const InstallerError& e) {
            return e.message;
        } catch (const std::exception& e) {
            return "unexpected failure: " + text::shown_value(e.what());
        } catch (...) {
            return "unexpected failure";
        }
    } catch (...) {
        // Building the text took memory that was not there.
        return "out of memory";
    }
}

void start_runtime() { pool().start(); }

void post(std::function<void()> job, std::shared_ptr<CancelToken> token) {
    pool().start();
    pool().post(std::move(job), std::move(token));
}

namespace detail {
std::uint64_t next_task_id() { return task_ids.fetch_add(1); }
}  // namespace detail

}  // namespace vandrel::platform

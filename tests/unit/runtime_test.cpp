#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "test_support.hpp"

using namespace vandrel;
using namespace vandrel::platform;
using vandrel::testing::failure_of;

namespace {

// While set, no thread can be started, as when the system has none left to give: the pool keeps
// only the workers it has.
std::atomic<bool> refuse_threads{false};

}  // namespace

// Takes the place of glibc's own for the whole test program and passes every call on to it unless
// refused.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
    if (refuse_threads) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

namespace {

// A latch the tests open by hand, so completion order is decided by the test and not by timing.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard g(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
    // Waits until opened or the current task is cancelled.
    bool wait_or_cancel() {
        auto token = current_cancel_token();
        auto id = token->on_cancel([this] { release(); });
        wait();
        token->remove(id);
        return !token->cancelled();
    }
};

TEST(Runtime, HandleCanBePolledAndWaited) {
    Gate gate;
    auto handle = spawn<int>([&] {
        gate.wait();
        return 42;
    });
    EXPECT_FALSE(handle.is_finished());
    gate.release();
    EXPECT_EQ(handle.wait(), 42);
}

TEST(Runtime, HandleCarriesFailures) {
    auto failing = spawn<int>([]() -> int { throw InstallerError("no luck"); });
    EXPECT_THROW(
        {
            try {
                failing.wait();
            } catch (const InstallerError& e) {
                EXPECT_EQ(e.message, "no luck");
                throw;
            }
        },
        InstallerError);
    auto crashing = spawn<int>([]() -> int { throw std::runtime_error("bad state"); });
    try {
        crashing.wait();
        FAIL();
    } catch (const TaskJoinError& e) {
        EXPECT_NE(e.description.find("panicked with message \"bad state\""), std::string::npos) << e.description;
    }
}

TEST(Runtime, TaskSetYieldsInCompletionOrder) {
    Gate gates[3];
    TaskSet<int> set;
    for (int i = 0; i < 3; ++i) {
        set.spawn([&gates, i] {
            gates[i].wait();
            return i;
        });
    }
    gates[2].release();
    EXPECT_EQ(set.join_next(), 2);
    gates[0].release();
    EXPECT_EQ(set.join_next(), 0);
    gates[1].release();
    EXPECT_EQ(set.join_next(), 1);
    EXPECT_EQ(set.join_next(), std::nullopt);
    EXPECT_TRUE(set.empty());
}

TEST(Runtime, ManyBlockedTasksAllRunAtOnce) {
    // Tasks block on the network; none may wait for another to finish before it starts.
    constexpr int count = 64;
    std::atomic<int> started{0};
    Gate gate;
    TaskSet<int> set;
    for (int i = 0; i < count; ++i) {
        set.spawn([&] {
            if (++started == count) gate.release();
            gate.wait();
            return 1;
        });
    }
    int total = 0;
    while (auto v = set.join_next()) total += *v;
    EXPECT_EQ(total, count);
}

TEST(Runtime, DroppingTheSetCancelsWhatIsStillRunning) {
    std::atomic<int> inside{0};
    std::atomic<int> woken_by_cancel{0};
    std::atomic<int> started{0};
    Gate all_started;
    {
        TaskSet<int> set;
        set.spawn([] { return 1; });
        for (int i = 0; i < 5; ++i) {
            set.spawn([&] {
                ++inside;
                if (++started == 5) all_started.release();
                Gate never;
                if (!never.wait_or_cancel()) ++woken_by_cancel;
                --inside;
                return 0;
            });
        }
        EXPECT_EQ(set.join_next(), 1);
        all_started.wait();
    }
    // The destructor cancelled every task still waiting and waited until each had stopped.
    EXPECT_EQ(woken_by_cancel.load(), 5);
    EXPECT_EQ(inside.load(), 0);
}

TEST(Runtime, ATaskAbortedBeforeItStartsNeverRuns) {
    // Every worker of the pool is held by a blocker and no worker can be added, so the task waits
    // behind them until it is aborted. The pool has no more workers than the process has threads.
    start_runtime();
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    Gate gate;
    std::atomic<bool> ran{false};
    refuse_threads = true;
    std::vector<TaskHandle<int>> blockers;
    for (auto i = threads; i > 0; --i) blockers.push_back(spawn<int>([&] {
        gate.wait();
        return 0;
    }));
    auto aborted = spawn<int>([&] {
        ran = true;
        return 1;
    });
    refuse_threads = false;
    aborted.abort();
    gate.release();
    try {
        aborted.wait();
        ADD_FAILURE() << "the aborted task gave a result";
    } catch (const TaskJoinError& e) {
        EXPECT_TRUE(e.description.ends_with(" was cancelled")) << e.description;
    }
    EXPECT_FALSE(ran);
    for (auto& blocker : blockers) EXPECT_EQ(blocker.wait(), 0);
}

TEST(Runtime, AWaitedHandleIsEmptyAndSafeToPoll) {
    // Many short tasks, so that the worker often lets go of a task's state while wait() still
    // holds its lock: the state must outlive that lock.
    for (int i = 0; i < 300; ++i) {
        auto handle = spawn<int>([i] { return i; });
        if (i % 2) {
            while (!handle.is_finished()) std::this_thread::yield();
        }
        EXPECT_EQ(handle.wait(), i);
        EXPECT_FALSE(handle.valid());
        EXPECT_TRUE(handle.is_finished());
        handle.abort();
        EXPECT_THROW(handle.wait(), TaskJoinError);
    }
    TaskHandle<int> never_spawned;
    EXPECT_TRUE(never_spawned.is_finished());
    never_spawned.abort();
}

TEST(Runtime, EntriesFinishedFromElsewhereSitBesideTasks) {
    Gate task_gate;
    TaskSet<int> set;
    set.spawn([&] {
        task_gate.wait();
        return 1;
    });
    // Ended from a thread of its own, as the HTTP client's I/O thread ends a transfer's entry.
    set.spawn_async([&](Completion<int> entry) {
        std::thread([entry]() mutable { entry.succeed(2); }).detach();
    });
    EXPECT_EQ(set.join_next(), 2);
    task_gate.release();
    EXPECT_EQ(set.join_next(), 1);

    set.spawn_async([](Completion<int>) { throw InstallerError("refused before it began"); });
    EXPECT_EQ(failure_of([&] { set.join_next(); }), "refused before it began");
    set.spawn_async([](Completion<int>) {});  // nothing keeps the entry: it ends as a failed task
    try {
        set.join_next();
        FAIL();
    } catch (const TaskJoinError& e) {
        EXPECT_NE(e.description.find("ended without a result"), std::string::npos) << e.description;
    }
    set.spawn_async([](Completion<int> entry) {
        entry.succeed(3);
        entry.fail(std::make_exception_ptr(InstallerError("too late")));  // the first ending counts
    });
    EXPECT_EQ(set.join_next(), 3);
    EXPECT_EQ(set.join_next(), std::nullopt);
}

// A value whose move fails, as a copy of a path can for want of memory.
struct Unmovable {
    Unmovable() = default;
    Unmovable(Unmovable&&) { throw std::runtime_error("cannot move"); }
};

TEST(Runtime, EveryEntryEndsAndNoWorkOutlivesItsSet) {
    // A start that fails after handing its Completion on: the work it went to is cancelled, and
    // its ending (here at once, from the cancel itself) does not hide the start's own failure.
    std::optional<Completion<int>> handed;
    TaskSet<int> set;
    set.spawn_async([&](Completion<int> entry) {
        handed = entry;
        entry.token()->on_cancel([entry]() mutable { entry.fail(std::make_exception_ptr(TaskCancelled{})); });
        throw InstallerError("failed after handing on");
    });
    EXPECT_EQ(failure_of([&] { set.join_next(); }), "failed after handing on");
    EXPECT_TRUE(handed->token()->cancelled());
    handed->succeed(1);
    EXPECT_EQ(set.join_next(), std::nullopt);

    // A result that cannot be moved into the set fails its entry instead of leaving it running.
    TaskSet<Unmovable> unmovable;
    unmovable.spawn([] { return Unmovable{}; });
    try {
        unmovable.join_next();
        FAIL();
    } catch (const TaskJoinError& e) {
        EXPECT_NE(e.description.find("panicked with message \"cannot move\""), std::string::npos) << e.description;
    }
    EXPECT_TRUE(unmovable.empty());
}

TEST(Runtime, DroppingTheSetWaitsForEntriesFinishedFromElsewhere) {
    std::atomic<bool> ended_by_cancel{false};
    std::thread finisher;
    {
        TaskSet<int> set;
        set.spawn_async([&](Completion<int> entry) {
            // Ends the entry only once the set has cancelled it, from a thread of its own.
            auto cancelled = std::make_shared<Gate>();
            entry.token()->on_cancel([cancelled] { cancelled->release(); });
            finisher = std::thread([entry, cancelled, &ended_by_cancel]() mutable {
                cancelled->wait();
                ended_by_cancel = true;
                entry.fail(std::make_exception_ptr(TaskCancelled{}));
            });
        });
    }
    EXPECT_TRUE(ended_by_cancel.load());
    finisher.join();
}

TEST(Runtime, CancelTokenCallbacks) {
    CancelToken token;
    int calls = 0;
    auto id = token.on_cancel([&] { ++calls; });
    auto removed = token.on_cancel([&] { calls += 100; });
    token.remove(removed);
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 1);
    token.on_cancel([&] { ++calls; });  // already cancelled: runs at once
    EXPECT_EQ(calls, 2);
    (void)id;
}

// What a front end shows for a failure that is no InstallerError: a text, never the end of the
// process.
TEST(Runtime, FailuresOfOtherKindsBecomeInstallerErrors) {
    const std::filesystem::path missing = "/nonexistent/vandrel";
    struct Case {
        const char* what;
        std::function<void()> fails;
        std::string text;
    };
    const Case cases[] = {
        {"allocation", [] { throw std::bad_alloc(); }, "out of memory"},
        {"array length", [] { throw std::bad_array_new_length(); }, "out of memory"},
        {"size beyond what can be held", [] { throw std::length_error("basic_string::_M_create"); },
         "out of memory: basic_string::_M_create"},
        {"thread start", [] { throw std::system_error(EAGAIN, std::system_category(), "thread"); },
         from_io_error(EAGAIN).message},
        {"file system",
         [&] {
             throw std::filesystem::filesystem_error("x", missing,
                                                     std::make_error_code(std::errc::no_such_file_or_directory));
         },
         from_io_error(ENOENT, missing).message},
        {"other", [] { throw std::out_of_range("map::at\n"); }, "unexpected failure: map::at\\n"},
        {"not an exception", [] { throw 7; }, "unexpected failure"},
        {"our own, unchanged", [] { throw InstallerError("Could not find loader version: x"); },
         "Could not find loader version: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_of([&] { as_installer_failure(c.fails); }), c.text);
    }
    EXPECT_EQ(as_installer_failure([] { return 5; }), 5);
}

}  // namespace

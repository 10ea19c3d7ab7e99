#pragma once
// An owning file descriptor, and the one retry rule for system calls that a signal can interrupt.
#include <cerrno>
#include <utility>

namespace vandrel::platform {

// Calls `call` again for as long as it fails with EINTR; gives its last result.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

// Closes its descriptor when it goes out of scope; moves, never copies.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its failure is dropped) and takes `fd` instead.
    void reset(int fd = -1);
    // Closes the descriptor held and reports the close's errno (0 on success). Linux releases the
    // descriptor even when close fails, so it is never closed twice.
    int close();

private:
    int fd_ = -1;
};

}  // namespace vandrel::platform

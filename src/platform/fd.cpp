#include "platform/fd.hpp"

#include <unistd.h>

namespace vandrel::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int result = ::close(release());
    // EINTR from close still releases the descriptor on Linux; the data has gone to the kernel.
    return result == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace vandrel::platform

#pragma once
// Stand-ins for the desktop's dialog programs and web-page opener, so that the window's dialogs can
// be tested without a display: while a FakeDesktop exists, PATH holds only its folder, where each
// stand-in records how it was started and answers as the test told it.
//
// PATH changes when a FakeDesktop comes and goes, and a task that looks a program up at that
// moment races with the change. So a test waits for the end of every task it starts before its
// FakeDesktop goes: on the task's handle, on the answer's action, on the picker's repaint, or at
// least on the stand-in's start when nothing after it looks anything up.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace vandrel::testing {

// One start of a stand-in: its name and its arguments.
struct DesktopCall {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const DesktopCall&) const = default;
};

inline void PrintTo(const DesktopCall& call, std::ostream* out) {
    *out << call.program;
    for (const auto& a : call.args) *out << " [" << a << "]";
}

class FakeDesktop {
public:
    FakeDesktop() {
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        python_ = find_python();
        const auto calls = dir_.path / "calls";
        if (::mkfifo(calls.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Held open for reading and writing: a stand-in never waits to write, and reading never
        // sees the end while the test runs.
        calls_fd_ = ::open(calls.c_str(), O_RDWR | O_CLOEXEC);
        ::setenv("PATH", dir_.path.c_str(), 1);
    }
    ~FakeDesktop() {
        // A stand-in still held answers now.
        for (const auto& [name, fd] : holds_) ::close(fd);
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::close(calls_fd_);
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    enum class Answer { AtOnce, WhenReleased };

    // Installs a stand-in under `name` that exits with `status` after writing `output` (raw bytes)
    // to its standard output; at once, or once the test calls release(name), as a user who takes
    // their time.
    void add(const std::string& name, int status = 0, const std::string& output = "", Answer when = Answer::AtOnce) {
        const auto script = dir_.path / name;
        std::ofstream(script) << "#!" << python_ << R"(
import json, os, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
name = os.path.basename(sys.argv[0])
args = [os.fsencode(a).hex() for a in sys.argv[1:]]
record = json.dumps({"program": name, "args": args}) + "\n"
with open(os.path.join(here, name + ".answer"), "rb") as answer:
    status = int(answer.readline())
    output = answer.read()
fd = os.open(os.path.join(here, "calls"), os.O_WRONLY)
os.write(fd, record.encode())
os.close(fd)
release = os.path.join(here, name + ".release")
if os.path.exists(release):
    with open(release, "rb", buffering=0) as held:
        held.read(1)
sys.stdout.buffer.write(output)
sys.exit(status)
)";
        std::ofstream(dir_.path / (name + ".answer"), std::ios::binary) << status << "\n" << output;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        if (when == Answer::WhenReleased) {
            const auto release = dir_.path / (name + ".release");
            if (::mkfifo(release.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
            // Held open for writing, so that the stand-in's read waits for a byte, not for a writer.
            holds_[name] = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
        }
    }

    // Lets one held start of the stand-in `name` answer.
    void release(const std::string& name) {
        const char byte = 0;
        if (::write(holds_.at(name), &byte, 1) != 1) ADD_FAILURE() << "could not release " << name;
    }

    // Whether no start of a stand-in is waiting to be taken by next_call().
    bool quiet() {
        pollfd ready{calls_fd_, POLLIN, 0};
        return pending_.empty() && ::poll(&ready, 1, 0) == 0;
    }

    // The next start of any stand-in, in the order they started; waits for it.
    DesktopCall next_call() {
        while (pending_.find('\n') == std::string::npos) {
            pollfd ready{calls_fd_, POLLIN, 0};
            // A generous bound only so that a broken test fails instead of hanging.
            if (::poll(&ready, 1, 60000) != 1) {
                ADD_FAILURE() << "no dialog program was started";
                return {};
            }
            char buffer[4096];
            const ssize_t got = ::read(calls_fd_, buffer, sizeof buffer);
            if (got <= 0) return {};
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        const auto end = pending_.find('\n');
        const auto record = nlohmann::json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        DesktopCall call{record["program"], {}};
        // Arguments travel in hexadecimal so that any byte survives.
        for (const auto& arg : record["args"]) {
            const std::string hex = arg.get<std::string>();
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            call.args.push_back(bytes);
        }
        return call;
    }

private:
    static std::string find_python() {
        for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
            if (::access(candidate, X_OK) == 0) return candidate;
        }
        auto found = platform::run_capturing_output({"sh", "-c", "command -v python3"});
        if (found && found->status == 0 && !found->output.empty()) return found->output.substr(0, found->output.size() - 1);
        throw std::runtime_error("python3 not found");
    }

    TempDir dir_;
    std::string saved_path_;
    std::string python_;
    int calls_fd_ = -1;
    std::string pending_;
    std::map<std::string, int> holds_;
};

}  // namespace vandrel::testing

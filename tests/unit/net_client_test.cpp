#include <gtest/gtest.h>

#include <cstdlib>

#include "net/client.hpp"

using namespace vandrel::net;

namespace {

const char* const proxy_variables[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};

struct Environment {
    Environment() {
        for (const char* name : proxy_variables) unsetenv(name);
    }
    ~Environment() {
        for (const char* name : proxy_variables) unsetenv(name);
    }
};

TEST(Proxy, ChoiceFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        const char* proxy;
        const char* no_proxy;
    };
    const Case cases[] = {
        {{}, "https://meta.vandrelmc.net/x", "", ""},
        {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https://h/", "http://upper:1", ""},
        {{{"https_proxy", "http://lower:1"}}, "https://h/", "http://lower:1", ""},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://h/", "", ""},
        {{{"HTTP_PROXY", "http://plain:1"}}, "http://h/", "http://plain:1", ""},
        {{{"ALL_PROXY", "socks5://all:1"}}, "https://h/", "socks5://all:1", ""},
        {{{"all_proxy", "socks5://all:1"}, {"HTTPS_PROXY", "http://own:1"}}, "https://h/", "http://own:1", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "localhost,.internal"}}, "https://h/", "http://p:1",
         "localhost,.internal"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "https://h/", "http://p:1", "*"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "https://h/", "", ""},
        {{{"ALL_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}, "https://h/", "", ""},
    };
    for (const auto& c : cases) {
        Environment env;
        for (auto [name, value] : c.env) setenv(name, value, 1);
        ProxyChoice choice = proxy_for(c.url);
        EXPECT_EQ(choice.proxy, c.proxy) << c.url << " with " << c.env.size() << " variables";
        EXPECT_EQ(choice.no_proxy, c.no_proxy);
    }
}

TEST(Url, CharactersAUrlCannotHoldAreEncoded) {
    EXPECT_EQ(encode_url("https://vandrelmc.net/mc-versions/version/manifest/1.20.1.json"),
              "https://vandrelmc.net/mc-versions/version/manifest/1.20.1.json");
    EXPECT_EQ(encode_url("https://h/a b/ü\"x\"%41"), "https://h/a%20b/%C3%BC%22x%22%41");
}

}  // namespace

// ---- download_file against a small HTTP server on 127.0.0.1 ----------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "errors.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

// A socket listening on 127.0.0.1 on a free port, and that port.
std::pair<int, int> listen_on_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// Answers each request on its own connection with the canned response for its path.
class TinyServer {
public:
    explicit TinyServer(std::map<std::string, std::pair<int, std::string>> routes) : routes_(std::move(routes)) {
        std::tie(fd_, port_) = listen_on_loopback();
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            auto it = routes_.find(path);
            int status = it == routes_.end() ? 404 : it->second.first;
            std::string body = it == routes_.end() ? "missing" : it->second.second;
            std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ::write(client, response.data(), response.size());
            ::close(client);
        }
    }
    std::map<std::string, std::pair<int, std::string>> routes_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(DownloadFile, StoresBodiesAndRefusesErrorStatuses) {
    Environment env;  // no proxy for 127.0.0.1
    TinyServer server({{"/lib.jar", {200, "jar bytes"}}, {"/gone.jar", {404, "<html>not here</html>"}}});
    TempDir folder;

    // A missing chain of parents is created.
    fs::path deep = folder.path / "libraries" / "a" / "b" / "lib.jar";
    download_file(server.url("/lib.jar"), deep);
    EXPECT_EQ(vandrel::platform::read_file(deep), "jar bytes");

    // An existing file is replaced by a new one, not written through.
    fs::create_hard_link(deep, folder.path / "old-link");
    vandrel::platform::write_file(folder.path / "old-link", "old");
    download_file(server.url("/lib.jar"), deep);
    EXPECT_EQ(vandrel::platform::read_file(deep), "jar bytes");
    EXPECT_EQ(vandrel::platform::read_file(folder.path / "old-link"), "old");

    // An error page is not stored as the file.
    fs::path gone = folder.path / "gone" / "gone.jar";
    EXPECT_EQ(failure_of([&] { download_file(server.url("/gone.jar"), gone); }),
              "HttpError { kind: Status, url: \"" + server.url("/gone.jar") + "\", source: \"HTTP status 404 Not Found\" }");
    EXPECT_FALSE(fs::exists(folder.path / "gone"));

    // A folder where the file should go fails at the removal.
    fs::create_directories(folder.path / "taken");
    EXPECT_EQ(failure_of([&] { download_file(server.url("/lib.jar"), folder.path / "taken"); }),
              "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", path: \"" +
                  (folder.path / "taken").string() + "\" }");
}

TEST(DownloadFile, CancellingTheTaskStopsTheTransfer) {
    Environment env;
    // A listening socket that never answers: the request waits until it is cancelled.
    auto [silent, port] = listen_on_loopback();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/never";

    std::atomic<bool> cancelled{false};
    std::atomic<int> accepted{-1};
    {
        vandrel::platform::TaskSet<int> set;
        set.spawn([&] {
            try {
                CLIENT.get(url);
            } catch (const vandrel::platform::TaskCancelled&) {
                cancelled = true;
                throw;
            }
            return 0;
        });
        // Fails once the request has reached the server, so that the transfer is surely in flight.
        set.spawn([silent, &accepted]() -> int {
            accepted = ::accept(silent, nullptr, nullptr);
            throw vandrel::InstallerError("first failure");
        });
        EXPECT_THROW(set.join_next(), vandrel::InstallerError);
    }
    EXPECT_TRUE(cancelled.load());
    if (accepted >= 0) ::close(accepted);
    ::close(silent);
}

}  // namespace

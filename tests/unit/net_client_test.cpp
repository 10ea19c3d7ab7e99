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

// ---- transfers against a small HTTPS server on 127.0.0.1 ------------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "errors.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vandrel::InstallerError;
using vandrel::platform::TaskJoinError;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

// A certificate authority of the tests' own, which the client trusts: SSL_CERT_FILE names it
// before the client starts (the client reads the variable once, whichever test starts it).
class TestAuthority {
public:
    TestAuthority() {
        // The first use of OpenSSL in the process decides whether it tears itself down at exit; the
        // client's threads use it until the end, so, as the client asks, it must not.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        key_ = EVP_EC_gen("P-256");
        cert_ = make_certificate(key_, "Vandrel Unit Test CA", nullptr, true);
        file_ = folder_.path / "ca.pem";
        FILE* out = std::fopen(file_.c_str(), "w");
        PEM_write_X509(out, cert_);
        std::fclose(out);
        setenv("SSL_CERT_FILE", file_.c_str(), 1);
    }
    ~TestAuthority() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    // A server context whose certificate, signed by this authority, names `common_name` and, when
    // given, the subject alternative name `alt_name` ("IP:127.0.0.1").
    SSL_CTX* server_context(const std::string& common_name, const char* alt_name) const {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = make_certificate(key, common_name, alt_name, false);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, cert);
        SSL_CTX_use_PrivateKey(context, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return context;
    }

private:
    X509* make_certificate(EVP_PKEY* key, const std::string& common_name, const char* alt_name, bool authority) const {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        // Given as a UTF8String as it stands: the type's own length limit would refuse a long name.
        X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0);
        X509_set_issuer_name(cert, authority ? name : X509_get_subject_name(cert_));
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, authority ? cert : cert_, cert, nullptr, nullptr, 0);
        auto extend = [&](int nid, const char* value) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        };
        extend(NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
        if (authority) extend(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (alt_name) extend(NID_subject_alt_name, alt_name);
        X509_sign(cert, authority ? key : key_, EVP_sha256());
        return cert;
    }

    TempDir folder_;
    fs::path file_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

const TestAuthority& authority() {
    static const TestAuthority the_authority;
    return the_authority;
}
// Made before any test runs, so that the client finds it when it starts.
const bool authority_made = (authority(), true);

// What the server does with a request for one path.
struct Route {
    enum Kind {
        Answer,   // the whole response at once
        Cut,      // the head and half the body, then the connection closes
        Held,     // the whole response once release() has been called
        Silent,   // nothing at all
        Partial,  // the head and half the body, then nothing
        Trickle,  // the body one byte at a time, `gap` apart
        Unsized,  // the whole body without a Content-Length: it ends where the connection does
    };
    int status = 200;
    std::string body;
    Kind kind = Answer;
    std::chrono::milliseconds gap{0};
    std::string headers{};               // more header lines, each ending in CRLF
    std::vector<std::string> lengths{};  // Content-Length values sent in place of the body's own
};

// An HTTP/1.1 server over TLS on a free port of 127.0.0.1, with a certificate for that address
// unless given another context: one thread per connection, one request per connection (every
// answer closes it).
class LocalServer {
public:
    explicit LocalServer(std::map<std::string, Route> routes, SSL_CTX* context = nullptr)
        : routes_(std::move(routes)),
          context_(context ? context : authority().server_context("127.0.0.1", "IP:127.0.0.1")) {
        // TLS writes to a connection that the client has given up fail, instead of ending the process.
        ::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 512);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LocalServer() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            released_ = true;
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : threads_) thread.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // How many requests for `path` have arrived.
    int requests(const std::string& path) {
        std::lock_guard guard(mutex_);
        return requests_[path];
    }
    void wait_for_requests(const std::string& path, int count) {
        wait_until([&] { return requests_[path] >= count; });
    }
    // How many connections were accepted, whatever came over them.
    int connections() {
        std::lock_guard guard(mutex_);
        return accepted_;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard guard(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.push_back(fd);
            ++accepted_;
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static void send_all(SSL* ssl, std::string_view data) {
        while (!data.empty()) {
            const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Waits until `ready` holds or the server stops; false when it stopped.
    template <class Ready>
    bool wait_until(Ready ready, std::chrono::milliseconds at_most = std::chrono::hours(1)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, at_most, [&] { return stopping_ || ready(); });
        return !stopping_;
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) answer(ssl);
        // A close_notify, so that the client sees an orderly end where the answer stops.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        std::lock_guard guard(mutex_);
        std::erase(connections_, fd);
        ::close(fd);
    }

    void answer(SSL* ssl) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        const std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
        auto found = routes_.find(path);
        static const Route missing{404, "missing"};
        const Route& route = found == routes_.end() ? missing : found->second;
        {
            std::lock_guard guard(mutex_);
            ++requests_[path];
        }
        changed_.notify_all();
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\n" + route.headers;
        if (route.lengths.empty() && route.kind != Route::Unsized) {
            head += "Content-Length: " + std::to_string(route.body.size() + (route.kind == Route::Cut ? 1 : 0)) + "\r\n";
        }
        for (const std::string& length : route.lengths) head += "Content-Length: " + length + "\r\n";
        head += "Connection: close\r\n\r\n";
        switch (route.kind) {
            case Route::Answer:
            case Route::Unsized: send_all(ssl, head + route.body); break;
            case Route::Cut: send_all(ssl, head + route.body.substr(0, route.body.size() / 2)); break;
            case Route::Held:
                if (wait_until([&] { return released_; })) send_all(ssl, head + route.body);
                break;
            case Route::Silent: wait_until([] { return false; }); break;
            case Route::Partial:
                send_all(ssl, head + route.body.substr(0, route.body.size() / 2));
                wait_until([] { return false; });
                break;
            case Route::Trickle:
                send_all(ssl, head);
                for (char c : route.body) {
                    // Pacing the answer, not waiting for an event: the gap is what is being served.
                    if (!wait_until([] { return false; }, route.gap)) break;
                    send_all(ssl, std::string_view(&c, 1));
                }
                break;
        }
    }

    std::map<std::string, Route> routes_;
    SSL_CTX* context_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool released_ = false;
    std::vector<int> connections_;
    int accepted_ = 0;
    std::vector<std::thread> threads_;
    std::map<std::string, int> requests_;
};

// The client reads its silence limit once, when it starts, whichever test starts it. Every
// transfer here either ends well within it, also under a sanitizer on a loaded machine, or is
// meant to fall silent.
const bool short_silence_limit = setenv("VANDREL_TEST_ONLY_SILENCE_LIMIT_MS", "3000", 1) == 0;

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(folder), {}));
}

TEST(Download, StoresOnlyACompleteBodyWithASuccessStatus) {
    Environment env;  // no proxy for 127.0.0.1
    const std::string jar(100000, 'j');
    LocalServer server({{"/lib.jar", {200, jar}},
                        {"/empty.jar", {200, ""}},
                        {"/gone.jar", {404, "<html>not here</html>"}},
                        {"/choose.jar", {300, "<html>pick one</html>"}},
                        {"/unchanged.jar", {304, ""}},
                        {"/cut.jar", {200, jar, Route::Cut}}});
    TempDir folder;
    using vandrel::platform::read_file;

    // A missing chain of parents is created; an empty body is an empty file.
    const fs::path deep = folder.path / "libraries" / "a" / "b" / "lib.jar";
    download_file(server.url("/lib.jar"), deep);
    EXPECT_EQ(read_file(deep), jar);
    download_file(server.url("/empty.jar"), folder.path / "empty.jar");
    EXPECT_EQ(read_file(folder.path / "empty.jar"), "");

    // An existing file is replaced by a new one, not written through, and made as a new file is.
    fs::create_hard_link(deep, folder.path / "old-link");
    vandrel::testing::put_file(folder.path / "old-link", "old");
    fs::permissions(deep, fs::perms::owner_read | fs::perms::owner_write);
    download_file(server.url("/lib.jar"), deep);
    EXPECT_EQ(read_file(deep), jar);
    EXPECT_EQ(read_file(folder.path / "old-link"), "old");
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    EXPECT_EQ(static_cast<mode_t>(fs::status(deep).permissions() & fs::perms::all), 0666 & ~umask_now);

    // An error page is not stored, and no folder is made for it.
    EXPECT_EQ(failure_of([&] { download_file(server.url("/gone.jar"), folder.path / "gone" / "gone.jar"); }),
              "HttpError { kind: Status, url: \"" + server.url("/gone.jar") + "\", source: \"HTTP status 404 Not Found\" }");
    EXPECT_FALSE(fs::exists(folder.path / "gone"));
    // A redirect status without a Location to follow is a final answer like any other that is not 2xx.
    for (const auto& [path, status] : {std::pair{"/choose.jar", "300 Multiple Choices"}, {"/unchanged.jar", "304 Not Modified"}}) {
        EXPECT_EQ(failure_of([&] { download_file(server.url(path), folder.path / "gone" / "x.jar"); }),
                  "HttpError { kind: Status, url: \"" + server.url(path) + "\", source: \"HTTP status " + status + "\" }");
    }
    EXPECT_FALSE(fs::exists(folder.path / "gone"));

    // A body cut short, a refused check and a folder in the way each leave the old file as it was.
    const fs::path kept = folder.path / "kept.jar";
    vandrel::testing::put_file(kept, "old");
    EXPECT_EQ(failure_of([&] { download_file(server.url("/cut.jar"), kept); }).rfind("HttpError { kind: Body, url: \"" + server.url("/cut.jar") + "\", source: \"Transferred a partial file", 0), 0u);
    EXPECT_EQ(failure_of([&] {
                  download_file(server.url("/lib.jar"), kept, [&](const fs::path& temporary) {
                      EXPECT_EQ(read_file(temporary), jar);
                      EXPECT_EQ(read_file(kept), "old");
                      throw InstallerError("not the file it should be");
                  });
              }),
              "not the file it should be");
    EXPECT_EQ(read_file(kept), "old");
    fs::create_directories(folder.path / "taken");
    EXPECT_EQ(failure_of([&] { download_file(server.url("/lib.jar"), folder.path / "taken"); }),
              "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", path: \"" +
                  (folder.path / "taken").string() + "\" }");

    // No temporary file is left anywhere.
    EXPECT_EQ(entries_in(folder.path), 8u);  // libraries, a, b, lib.jar, empty.jar, old-link, kept.jar, taken
}

// The text of from_http_error for a request of `url`; `source` as it stands in the text.
std::string http_error(const std::string& kind, const std::string& url, const std::string& source) {
    return "HttpError { kind: " + kind + ", url: \"" + url + "\", source: \"" + source + "\" }";
}

TEST(Url, OnlyHttpsUrlsAreSent) {
    Environment env;
    LocalServer server({{"/x", {200, "body"}}});
    TempDir folder;
    const std::string rest = server.url("/x").substr(std::string("https").size());  // "://127.0.0.1:PORT/x"
    struct Case {
        std::string url;
        std::string source;
    };
    const Case cases[] = {
        {"http" + rest, "URL scheme is not https; not sent"},
        {"HTTP" + rest, "URL scheme is not https; not sent"},
        {"ftp" + rest, "URL scheme is not https; not sent"},
        {"file:///etc/passwd", "URL scheme is not https; not sent"},
        {rest.substr(3), "invalid URL: Unsupported number of slashes following scheme"},
        {"https://", "invalid URL: No host part in the URL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { CLIENT.get(c.url); }), http_error("Builder", c.url, c.source));
        EXPECT_EQ(failure_of([&] { CLIENT.download(c.url, folder.path / "x.jar", nullptr, {}, [](std::exception_ptr) {}); }),
                  http_error("Builder", c.url, c.source));
    }
    // Refused before anything was sent: nothing even connected.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(entries_in(folder.path), 0u);
    EXPECT_EQ(CLIENT.get("HTTPS" + rest).body, "body");
}

TEST(Transfers, ABodyIsKeptOnlyWhenTheFinalHeadShowsItWholeAndPlain) {
    Environment env;
    // What a request of a route gives: the body (or the file) kept, or the failure's kind and source.
    struct Outcome {
        std::optional<std::string> kept;
        std::string kind, source;
    };
    auto kept = [](std::string body) { return Outcome{std::move(body), "", ""}; };
    auto failed = [](std::string kind, std::string source) { return Outcome{std::nullopt, std::move(kind), std::move(source)}; };
    const std::string body(100, 'b');
    struct Case {
        const char* path;
        Route route;
        Outcome get, download;
    };
    const Case cases[] = {
        // Every 2xx that stands for a whole file, to the top of the range.
        {"/203", {203, body}, kept(body), kept(body)},
        {"/299", {299, body}, kept(body), kept(body)},
        // The JSON fetch takes the body of any status; a download keeps only a whole file.
        {"/204", {204, ""}, kept(""), failed("Status", "HTTP status 204 No Content, which carries no body")},
        {"/205", {205, ""}, kept(""), failed("Status", "HTTP status 205 Reset Content, which carries no body")},
        {"/206", {206, "PK", Route::Answer, {}, "Content-Range: bytes 0-1/5000\r\n"}, kept("PK"),
         failed("Status", "HTTP status 206 Partial Content, but no range was asked for")},
        // A head that leaves the body's extent unknown, or says it is encoded, fails every request.
        {"/overflowing", {200, body, Route::Answer, {}, "", {"99999999999999999999999"}},
         failed("Body", "unreadable Content-Length: 99999999999999999999999"),
         failed("Body", "unreadable Content-Length: 99999999999999999999999")},
        {"/trailing", {200, body, Route::Answer, {}, "", {"10abc"}}, failed("Body", "unreadable Content-Length: 10abc"),
         failed("Body", "unreadable Content-Length: 10abc")},
        {"/differing", {200, body, Route::Answer, {}, "", {"100", "50"}},
         failed("Body", "differing Content-Length values: 100 and 50"),
         failed("Body", "differing Content-Length values: 100 and 50")},
        {"/listed", {200, body, Route::Answer, {}, "", {"100, 50"}},
         failed("Body", "differing Content-Length values: 100 and 50"),
         failed("Body", "differing Content-Length values: 100 and 50")},
        {"/gzip", {200, "\x1f\x8b\x08", Route::Answer, {}, "Content-Encoding: gzip\r\n"},
         failed("Body", "Content-Encoding gzip, but no encoding was asked for"),
         failed("Body", "Content-Encoding gzip, but no encoding was asked for")},
        {"/empty-gzip", {200, "", Route::Answer, {}, "content-encoding: x-gzip\r\n"},
         failed("Body", "Content-Encoding x-gzip, but no encoding was asked for"),
         failed("Body", "Content-Encoding x-gzip, but no encoding was asked for")},
        // libcurl refuses a length that is no number at all itself.
        {"/rubbish", {200, body, Route::Answer, {}, "", {"-5"}},
         failed("Request", "Weird server reply: Invalid Content-Length: value"),
         failed("Request", "Weird server reply: Invalid Content-Length: value")},
        // Lengths that agree and the identity encoding leave the body whole.
        {"/repeated", {200, body, Route::Answer, {}, "Content-Encoding: identity\r\n", {"100", "0100, 100"}}, kept(body),
         kept(body)},
        // An error page's head does not matter to a download, which drops the page.
        {"/gone", {404, "<html>", Route::Answer, {}, "Content-Encoding: gzip\r\n"},
         failed("Body", "Content-Encoding gzip, but no encoding was asked for"), failed("Status", "HTTP status 404 Not Found")},
        // Only the final answer's head counts.
        {"/moved", {302, "moved", Route::Answer, {}, "Location: /203\r\nContent-Encoding: gzip\r\n", {"5", "7"}}, kept(body),
         kept(body)},
    };
    std::map<std::string, Route> routes;
    for (const auto& c : cases) routes.emplace(c.path, c.route);
    LocalServer server(routes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url(c.path);
        if (c.get.kept) {
            EXPECT_EQ(CLIENT.get(url).body, *c.get.kept);
        } else {
            EXPECT_EQ(failure_of([&] { CLIENT.get(url); }), http_error(c.get.kind, url, c.get.source));
        }
        TempDir folder;
        const fs::path jar = folder.path / "libraries" / "x.jar";
        if (c.download.kept) {
            download_file(url, jar);
            EXPECT_EQ(vandrel::platform::read_file(jar), *c.download.kept);
        } else {
            EXPECT_EQ(failure_of([&] { download_file(url, jar); }), http_error(c.download.kind, url, c.download.source));
            EXPECT_FALSE(fs::exists(jar));
        }
        // No temporary file is left, and no folder is made for a body that is not kept.
        EXPECT_EQ(entries_in(folder.path), c.download.kept ? 2u : 0u);
    }
}

TEST(Transfers, ABodyKeptInMemoryEndsAtItsLimit) {
    Environment env;
    // Without a length in their heads, so that only the bytes counted as they come can tell.
    LocalServer server({{"/at", {200, std::string(MAX_METADATA_BODY, 'm'), Route::Unsized}},
                        {"/over", {200, std::string(MAX_METADATA_BODY + 1, 'm'), Route::Unsized}},
                        // Announces more than the limit, sends a byte, then nothing.
                        {"/announced", {200, "mm", Route::Partial, {}, "", {std::to_string(MAX_METADATA_BODY + 1)}}}});
    EXPECT_EQ(CLIENT.get(server.url("/at")).body.size(), MAX_METADATA_BODY);
    EXPECT_EQ(failure_of([&] { CLIENT.get(server.url("/over")); }),
              http_error("Body", server.url("/over"), "body exceeds 64 MiB"));
    // Given up at the first bytes, not after the silence that follows them.
    EXPECT_EQ(failure_of([&] { CLIENT.get(server.url("/announced")); }),
              http_error("Body", server.url("/announced"), "body exceeds 64 MiB"));
    // A download goes to disk, and may be larger.
    TempDir folder;
    download_file(server.url("/over"), folder.path / "big.jar");
    EXPECT_EQ(fs::file_size(folder.path / "big.jar"), MAX_METADATA_BODY + 1);
}

TEST(Transfers, WhatAPeerSaysIsShownCutAndEscaped) {
    Environment env;
    const std::string hostile = "\x1b[31m" + std::string(300, 'n');
    // As a message shows it: the escape spelt out, the rest cut after 200 characters; the
    // backslash doubled where the cause is quoted.
    auto shown = [](std::size_t before) { return "\\\\u{1b}[31m" + std::string(195 - before, 'n') + "\u2026"; };
    // A length that begins as a number, which libcurl would take.
    LocalServer server({{"/length", {200, "body", Route::Answer, {}, "", {"4" + hostile}}},
                        {"/encoding", {200, "body", Route::Answer, {}, "Content-Encoding: " + hostile + "\r\n"}}});
    // libcurl's own detail of a failure: here the subject name of a certificate for another host.
    LocalServer misnamed({{"/x", {200, "body"}}}, authority().server_context(hostile, nullptr));
    struct Case {
        std::string url, kind, source;
    };
    const Case cases[] = {
        {server.url("/length"), "Body", "unreadable Content-Length: 4" + shown(1)},
        {server.url("/encoding"), "Body", "Content-Encoding " + shown(0) + ", but no encoding was asked for"},
        {misnamed.url("/x"), "Request",
         "SSL peer certificate or SSH remote key was not OK: SSL: certificate subject name '" + shown(31)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { CLIENT.get(c.url); }), http_error(c.kind, c.url, c.source));
    }
}

TEST(Download, NoTemporaryFileIsLeftWhenTheOwnerHearsOfTheEnd) {
    Environment env;
    // The body's bytes go to a file of a temporary name, which a listing would show.
    vandrel::platform::detail::force_named_temporaries(true);
    LocalServer server({{"/lib.jar", {200, std::string(100000, 'j')}},
                        {"/cut.jar", {200, std::string(100000, 'c'), Route::Cut}},
                        {"/gzip.jar", {200, std::string(100000, 'z'), Route::Answer, {}, "Content-Encoding: gzip\r\n"}}});
    struct Case {
        const char* path;
        bool refused;  // by the check
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"/lib.jar", false, {"lib.jar"}},
        {"/lib.jar", true, {}},
        {"/cut.jar", false, {}},
        {"/gzip.jar", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.refused ? " refused" : ""));
        TempDir folder;
        std::promise<std::vector<std::string>> listed;
        DownloadCheck check;
        if (c.refused) check = [](const fs::path&) { throw InstallerError("refused"); };
        CLIENT.download(server.url(c.path), folder.path / "lib.jar", nullptr, check, [&](std::exception_ptr) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder.path)) names.push_back(entry.path().filename());
            listed.set_value(names);
        });
        EXPECT_EQ(listed.get_future().get(), c.left);
    }
    vandrel::platform::detail::force_named_temporaries(false);
}

// A folder whose file system holds only `bytes`: a tmpfs when we may mount one (as root), else
// the process's file size limit, which fails a write the same way a full disk does.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, std::size_t bytes) : folder_(folder) {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) {
            std::fprintf(stderr, "NOTE: no tmpfs could be mounted here (%s); the file size limit stands in "
                                 "for a full disk\n", std::strerror(errno));
            old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &old_);
            rlimit limit{bytes, old_.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &old_);
            ::signal(SIGXFSZ, old_handler_);
        }
    }
    // The failure a write past the end of the space gives.
    std::string failure(const fs::path& path) const {
        return mounted_ ? "Os { code: 28, kind: StorageFull, message: \"No space left on device\", path: \"" +
                              path.string() + "\" }"
                        : "Os { code: 27, kind: FileTooLarge, message: \"File too large\", path: \"" + path.string() +
                              "\" }";
    }

private:
    fs::path folder_;
    bool mounted_ = false;
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(Download, AFullDiskLeavesTheOldFileAndNoTemporary) {
    Environment env;
    LocalServer server({{"/big.jar", {200, std::string(1 << 20, 'b')}}});
    TempDir folder;
    const fs::path disk = folder.path / "disk";
    SmallDisk small(disk, 256 * 1024);
    const fs::path target = disk / "libraries" / "big.jar";
    fs::create_directories(target.parent_path());
    vandrel::testing::put_file(target, "old");
    EXPECT_EQ(failure_of([&] { download_file(server.url("/big.jar"), target); }), small.failure(target));
    EXPECT_EQ(vandrel::platform::read_file(target), "old");
    EXPECT_EQ(entries_in(disk), 2u);  // libraries, big.jar
}

// Blocks until an entry named `name` is created in the folder that `watch` watches (IN_CREATE).
void wait_for_creation(int watch, const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        ASSERT_GT(got, 0) << std::strerror(errno);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) return;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

TEST(Transfers, CancellingTheTaskStopsTheTransfer) {
    Environment env;
    LocalServer server({{"/never", {200, "", Route::Silent}}, {"/partial", {200, std::string(100000, 'p'), Route::Partial}}});
    // With the body's bytes held in a file without a name, and in a file of a temporary name.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        vandrel::platform::detail::force_named_temporaries(named);
        std::atomic<bool> cancelled{false};
        TempDir folder;
        // The download makes its file's folder when the body begins, and its file at once after.
        const vandrel::platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
        ASSERT_GE(::inotify_add_watch(watch.get(), folder.path.c_str(), IN_CREATE), 0);
        {
            vandrel::platform::TaskSet<int> set;
            set.spawn([&] {
                try {
                    CLIENT.get(server.url("/never"));
                } catch (const vandrel::platform::TaskCancelled&) {
                    cancelled = true;
                    throw;
                }
                return 0;
            });
            set.spawn_async([&](vandrel::platform::Completion<int> entry) {
                CLIENT.download(server.url("/partial"), folder.path / "sub" / "partial.jar", entry.token(), {},
                                [entry](std::exception_ptr failure) mutable {
                                    failure ? entry.fail(std::move(failure)) : entry.succeed(1);
                                });
            });
            // Fails once the request is waiting and the download is writing its body.
            set.spawn([&]() -> int {
                server.wait_for_requests("/never", 1);
                wait_for_creation(watch.get(), "sub");
                throw InstallerError("first failure");
            });
            EXPECT_THROW(set.join_next(), InstallerError);
        }
        // Leaving the scope dropped the set, which waited for both transfers to stop.
        EXPECT_TRUE(cancelled.load());
        EXPECT_EQ(entries_in(folder.path), 1u);  // the folder "sub", empty
    }
    vandrel::platform::detail::force_named_temporaries(false);
}

TEST(Transfers, ACancelThatComesBeforeTheTransferStartsHolds) {
    Environment env;
    // Nothing is answered before every transfer has been cancelled: one whose cancel was lost would
    // reach the server and then run to its end.
    LocalServer server({{"/held", {200, "body", Route::Held}}});
    TempDir folder;
    // Several threads at once keep the I/O thread going round its loop, so that it often takes up
    // the cancel of a transfer before the transfer itself.
    constexpr int threads = 8, rounds = 2500;
    std::mutex mutex;
    std::condition_variable all_ended;
    int ended = 0, succeeded = 0;
    std::vector<std::thread> starters;
    for (int n = 0; n < threads; ++n) {
        starters.emplace_back([&, n] {
            for (int i = 0; i < rounds; ++i) {
                auto token = std::make_shared<vandrel::platform::CancelToken>();
                token->cancel();
                CLIENT.download(server.url("/held"), folder.path / (std::to_string(n * rounds + i) + ".jar"), token, {},
                                [&](std::exception_ptr failure) {
                                    std::lock_guard guard(mutex);
                                    ++ended;
                                    if (!failure) ++succeeded;
                                    all_ended.notify_all();
                                });
            }
        });
    }
    for (auto& starter : starters) starter.join();
    server.release();
    std::unique_lock lock(mutex);
    all_ended.wait(lock, [&] { return ended == threads * rounds; });
    EXPECT_EQ(succeeded, 0);
    EXPECT_EQ(server.requests("/held"), 0) << "transfers that went out after they had been cancelled";
    EXPECT_EQ(entries_in(folder.path), 0u);
}

TEST(Transfers, ACallbackThatThrowsEndsItsEntryAndLeavesTheClientWorking) {
    Environment env;
    LocalServer server({{"/a", {200, "body"}}});
    TempDir folder;
    vandrel::platform::TaskSet<int> set;
    // The callback fails without ending its entry: the entry ends once the client lets go of it.
    set.spawn_async([&](vandrel::platform::Completion<int> entry) {
        CLIENT.download(server.url("/a"), folder.path / "a.jar", entry.token(), {},
                        [entry](std::exception_ptr) { throw std::runtime_error("callback failed"); });
    });
    try {
        set.join_next();
        ADD_FAILURE() << "the entry succeeded";
    } catch (const TaskJoinError& e) {
        EXPECT_NE(e.description.find("ended without a result"), std::string::npos) << e.description;
    }
    // The I/O thread outlived the failure.
    EXPECT_EQ(CLIENT.get(server.url("/a")).body, "body");
}

TEST(Transfers, ASilentPeerIsGivenUpAndASlowOneIsNot) {
    Environment env;
    LocalServer server({{"/silent", {200, "", Route::Silent}},
                        {"/slow", {200, std::string(8, 's'), Route::Trickle, std::chrono::milliseconds(500)}}});
    EXPECT_EQ(failure_of([&] { CLIENT.get(server.url("/silent")); }),
              "HttpError { kind: Request, url: \"" + server.url("/silent") + "\", source: \"no data received for 3 s\" }");
    // Slower than the limit from end to end, but never silent that long.
    EXPECT_EQ(CLIENT.get(server.url("/slow")).body, std::string(8, 's'));
}

}  // namespace

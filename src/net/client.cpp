#include "net/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors.hpp"
#include "net/records.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "version.hpp"

namespace vandrel::net {

Client CLIENT;

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

const char* env_pair(const char* upper, const char* lower) {
    if (const char* v = env(upper)) return v;
    return env(lower);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (text::ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

std::string status_text(long status) {
    static const std::unordered_map<long, const char*> reasons = {
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    std::string out = std::to_string(status);
    if (auto it = reasons.find(status); it != reasons.end()) {
        out += ' ';
        out += it->second;
    }
    return out;
}

// The trust store: OpenSSL's default locations (else the bundle of the usual Linux distributions)
// plus the certificate file and folder named by SSL_CERT_FILE and SSL_CERT_DIR, which libcurl
// itself does not read. Built once and shared by every connection: parsing a full bundle costs
// tens of milliseconds, far too much to pay per connection.
X509_STORE* load_trust_store() {
    X509_STORE* s = X509_STORE_new();
    bool loaded = X509_STORE_load_file(s, X509_get_default_cert_file()) == 1;
    // Adding a folder only registers it for lookups, and succeeds whether it exists or not.
    struct stat folder{};
    const char* default_dir = X509_get_default_cert_dir();
    if (::stat(default_dir, &folder) == 0 && S_ISDIR(folder.st_mode))
        loaded = X509_STORE_load_path(s, default_dir) == 1 || loaded;
    if (!loaded) {
        static const char* const bundles[] = {
            "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
        for (const char* path : bundles) {
            if (X509_STORE_load_file(s, path) == 1) break;
        }
    }
    if (const char* file = env("SSL_CERT_FILE")) X509_STORE_load_file(s, file);
    if (const char* dir = env("SSL_CERT_DIR")) X509_STORE_load_path(s, dir);
    ERR_clear_error();
    return s;
}

using Clock = std::chrono::steady_clock;

// How long a transfer may receive nothing before it is given up. The tests shorten it through
// VANDREL_TEST_ONLY_SILENCE_LIMIT_MS, which nothing else should set.
std::chrono::milliseconds silence_limit_setting() {
    if (const char* text = env("VANDREL_TEST_ONLY_SILENCE_LIMIT_MS")) {
        char* end = nullptr;
        long long ms = std::strtoll(text, &end, 10);
        if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::seconds(60);
}

std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// What the latest response head says of its body's extent and encoding. Each head starts afresh,
// so that only the final answer's counts, not a redirect's or an interim one's.
struct BodyFraming {
    std::optional<std::uint64_t> length;  // the Content-Length, when one was readable
    std::string fault;                    // what leaves the body unknown to be whole; empty: nothing
};

// One request from its submission to its end. The fields above `cancelled` are set before the
// transfer is submitted and only read afterwards; those below it belong to the I/O thread.
struct Transfer {
    std::string url;        // as sent
    std::string shown_url;  // as the caller gave it, for messages
    std::optional<fs::path> path;  // where a download goes; none: the body is kept in memory
    DownloadCheck check;
    std::function<void(Transfer&)> on_end;  // called once, on the I/O thread
    std::shared_ptr<platform::CancelToken> token;
    std::uint64_t registration = 0;

    // Set from any thread; the I/O thread looks at it when it takes the transfer up and at its end,
    // so a cancellation holds however it is timed against the submission.
    std::atomic<bool> cancelled{false};

    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Clock::time_point last_activity;
    bool request_sent = false;  // a connection stood and the request went out on it
    bool got_head = false;      // the response head began
    bool silent = false;        // given up after the silence limit
    bool body_begun = false;    // the first bytes of the final body arrived
    bool discard_body = false;  // a download whose status does not carry a whole body
    std::string responding_url; // the URL of the latest response head
    BodyFraming framing;        // of the latest response head
    std::exception_ptr callback_failure;  // what made a callback of ours end the transfer
    std::optional<platform::AtomicFile> file;

    // The outcome, written before on_end.
    long status = 0;
    std::string body;
    std::exception_ptr failure;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// A 2xx that stands for the whole file: no range was asked for, and 204 and 205 carry no body.
bool carries_whole_body(long status) { return is_success(status) && status != 204 && status != 205 && status != 206; }

std::string status_cause(long status) {
    std::string cause = "HTTP status " + status_text(status);
    if (status == 206) {
        cause += ", but no range was asked for";
    } else if (status == 204 || status == 205) {
        cause += ", which carries no body";
    }
    return cause;
}

InstallerError body_too_large(const Transfer& t) {
    static_assert(MAX_METADATA_BODY % (1024 * 1024) == 0, "the limit is shown in whole MiB");
    return from_http_error(HttpFailureKind::Body, t.shown_url,
                           "body exceeds " + std::to_string(MAX_METADATA_BODY / (1024 * 1024)) + " MiB");
}

// A decimal number of at most 63 bits (what libcurl holds a length in), digits only.
std::optional<std::uint64_t> read_decimal(std::string_view digits) {
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end || value > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return value;
}

// Calls `each` with every element of a comma-separated header value, trimmed.
template <class Each>
void for_each_element(std::string_view value, Each each) {
    for (;;) {
        const size_t comma = value.find(',');
        each(text::trim_white_space(value.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// libcurl takes the digits a Content-Length begins with, a value too large to hold as "read to
// the end" and the last of several: each of those can make a part of a body look whole.
void read_content_length(BodyFraming& framing, std::string_view value) {
    // A list ("5, 5") repeats one length, as the header given twice does.
    for_each_element(value, [&](std::string_view element) {
        if (!framing.fault.empty()) return;
        const auto length = read_decimal(element);
        if (!length) {
            framing.fault = "unreadable Content-Length: " + text::shown_value(value);
        } else if (framing.length && *framing.length != *length) {
            framing.fault = "differing Content-Length values: " + std::to_string(*framing.length) + " and " +
                            std::to_string(*length);
        } else {
            framing.length = length;
        }
    });
}

// No encoding is asked for, so none is decoded: an encoded body would be kept as it came.
void read_content_encoding(BodyFraming& framing, std::string_view value) {
    for_each_element(value, [&](std::string_view element) {
        if (framing.fault.empty() && !element.empty() && !text::equal_ignoring_ascii_case(element, "identity"))
            framing.fault = "Content-Encoding " + text::shown_value(value) + ", but no encoding was asked for";
    });
}

void read_framing(BodyFraming& framing, std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trim_white_space(line.substr(colon + 1));
    if (text::equal_ignoring_ascii_case(name, "content-length")) {
        read_content_length(framing, value);
    } else if (text::equal_ignoring_ascii_case(name, "content-encoding")) {
        read_content_encoding(framing, value);
    }
}

// The first bytes of the final body: whether it is kept, and where.
void begin_body(Transfer& t) {
    if (t.path) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // An error page is read to its end, so that the connection stays usable, and dropped.
        if (!carries_whole_body(status)) {
            t.discard_body = true;
            return;
        }
    }
    if (!t.framing.fault.empty()) throw from_http_error(HttpFailureKind::Body, t.shown_url, t.framing.fault);
    if (!t.path) {
        if (t.framing.length && *t.framing.length > MAX_METADATA_BODY) throw body_too_large(t);
        return;
    }
    platform::create_parent_dirs(*t.path);
    t.file.emplace(*t.path);
}

// The callbacks that libcurl calls never let an exception through its C frames: a failure ends
// the transfer instead, and the transfer's end reports it.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    t->last_activity = Clock::now();
    try {
        if (!t->body_begun) {
            t->body_begun = true;
            begin_body(*t);
        }
        if (t->discard_body) return bytes;
        if (!t->path) {
            if (bytes > MAX_METADATA_BODY - t->body.size()) throw body_too_large(*t);
            t->body.append(data, bytes);
            return bytes;
        }
        t->file->write(std::string_view(data, bytes));
        return bytes;
    } catch (...) {
        t->callback_failure = std::current_exception();
        return 0;  // ends the transfer with a write error
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    t->last_activity = Clock::now();
    // Heads before the request went out would be the proxy's answers to CONNECT, which libcurl is
    // told to keep to itself anyway.
    if (!t->request_sent) return bytes;
    t->got_head = true;
    const std::string_view line(data, bytes);
    try {
        if (line.starts_with("HTTP/")) {
            t->framing = {};
            char* url = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
            t->responding_url = url ? url : "";
        } else {
            read_framing(t->framing, line);
        }
    } catch (...) {
        t->callback_failure = std::current_exception();
        return 0;
    }
    return bytes;
}

int on_request_ready(void* user, char*, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    t->request_sent = true;
    return CURL_PREREQFUNC_OK;
}

HttpFailureKind failure_kind(const Transfer& t, CURLcode result) {
    switch (result) {
        case CURLE_TOO_MANY_REDIRECTS: return HttpFailureKind::Redirect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailureKind::Builder;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
            return t.got_head ? HttpFailureKind::Body : HttpFailureKind::Request;
        default: return HttpFailureKind::Request;
    }
}

std::string failure_cause(const Transfer& t, CURLcode result) {
    std::string cause = curl_easy_strerror(result);
    // libcurl's own detail can name what the peer sent (a host name from a Location, say).
    if (t.errbuf[0]) cause += ": " + text::shown_value(t.errbuf);
    return cause;
}

// The descriptors a process may hold bound how many transfers run at once (a connection and a
// file each); the soft limit is often far below what the system allows.
void raise_descriptor_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One multi handle driven by one I/O thread; connections stay in its pool and are reused per host.
class Engine {
public:
    Engine() : silence_limit_(silence_limit_setting()) {
        // The I/O thread and the trust-store loader run until the process ends; OpenSSL must not
        // tear itself down under them when the process exits.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw from_http_error(HttpFailureKind::Builder, std::nullopt, "the HTTP library could not be set up");
        multi_ = curl_multi_init();
        if (!multi_) throw from_http_error(HttpFailureKind::Builder, std::nullopt, "the HTTP library could not be set up");
        // Without a limit of its own, the pool holds four connections per transfer in progress, so
        // as a wave of transfers ends, each connection handed back closes the oldest idle one, and
        // the host that served before the wave has to be connected again after it.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(INT_MAX));
        user_agent_ = std::string("vandrel-installer-rs/") + VERSION;
        raise_descriptor_limit();
        // The trust store is parsed beside the first connection's set-up, not before it.
        std::promise<X509_STORE*> store;
        trust_store_ = store.get_future().share();
        std::thread([store = std::move(store)]() mutable { store.set_value(load_trust_store()); }).detach();
        std::thread([this] { run(); }).detach();
    }

    // Hands the transfer to the I/O thread; `token` (may be null) cancels it.
    void start(const std::shared_ptr<Transfer>& t, std::shared_ptr<platform::CancelToken> token) {
        if (token) {
            std::weak_ptr<Transfer> weak = t;
            t->token = token;
            t->registration = token->on_cancel([this, weak] {
                if (auto strong = weak.lock()) cancel(strong);
            });
        }
        {
            std::lock_guard guard(mutex_);
            incoming_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

    X509_STORE* trust_store() { return trust_store_.get(); }

private:
    void cancel(const std::shared_ptr<Transfer>& t) {
        t->cancelled = true;
        {
            std::lock_guard guard(mutex_);
            cancels_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

    static CURLcode set_up_tls(CURL*, void* ssl_ctx, void* user) noexcept {
        auto* context = static_cast<SSL_CTX*>(ssl_ctx);
        X509_STORE* store = nullptr;
        try {
            store = static_cast<Engine*>(user)->trust_store();
        } catch (...) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        X509_STORE_up_ref(store);
        SSL_CTX_set_cert_store(context, store);
        // A connection that waits (most of them, most of the time, in a wave of hundreds) holds
        // no TLS buffers.
        SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
        return CURLE_OK;
    }

    CURL* make_easy(Transfer& t) {
        const ProxyChoice proxy = proxy_for(t.url);
        CURL* easy = curl_easy_init();
        if (!easy) return nullptr;
        curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
        // Every request goes over https, and never continues in plain text.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // The silence limit is the only time-out; libcurl's own connect limit is lifted.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
        // A proxy's answer to CONNECT says nothing of the body that comes through the tunnel.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!proxy.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl loads no file of its own: the shared store replaces whatever it would load.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, set_up_tls);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        // Over TLS libcurl copies each request into an upload buffer of this size (64 KB unless
        // set), per transfer; a GET request needs a small part of the smallest it allows.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_ready);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
        return easy;
    }

    void take_up(const std::shared_ptr<Transfer>& t) noexcept {
        if (t->cancelled) return end(t, CURLE_ABORTED_BY_CALLBACK);
        try {
            t->easy = make_easy(*t);
            if (!t->easy) return end(t, CURLE_OUT_OF_MEMORY);
            active_.emplace(t->easy, t);
        } catch (...) {
            t->callback_failure = std::current_exception();
            return end(t, CURLE_FAILED_INIT);
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) return end(t, CURLE_FAILED_INIT);
        t->last_activity = Clock::now();
    }

    std::exception_ptr outcome(Transfer& t, CURLcode result, const std::string& effective_url) {
        if (t.cancelled) return std::make_exception_ptr(platform::TaskCancelled{});
        if (t.silent) {
            return std::make_exception_ptr(from_http_error(t.got_head ? HttpFailureKind::Body : HttpFailureKind::Request,
                                                           t.shown_url,
                                                           "no data received for " + duration_text(silence_limit_)));
        }
        if (t.callback_failure) return std::exchange(t.callback_failure, nullptr);
        // A redirect refused for its scheme: libcurl stops at the URL it was sent to.
        const bool refused_redirect = result == CURLE_UNSUPPORTED_PROTOCOL && !t.responding_url.empty() &&
                                      effective_url != t.responding_url;
        if (refused_redirect) {
            return std::make_exception_ptr(from_http_error(
                HttpFailureKind::Redirect, t.shown_url,
                text::shown_value(t.responding_url) + " redirected to " + text::shown_value(effective_url) +
                    ", which leaves https; not followed"));
        }
        if (result != CURLE_OK) {
            return std::make_exception_ptr(from_http_error(failure_kind(t, result), t.shown_url, failure_cause(t, result)));
        }
        // An empty body never reached on_body, which looks at the head of every other; the framing
        // of an error page that is dropped does not matter.
        const bool kept = !t.path || carries_whole_body(t.status);
        if (kept && !t.framing.fault.empty())
            return std::make_exception_ptr(from_http_error(HttpFailureKind::Body, t.shown_url, t.framing.fault));
        if (!t.path) return nullptr;
        if (!kept) return std::make_exception_ptr(from_http_error(HttpFailureKind::Status, t.shown_url, status_cause(t.status)));
        try {
            if (!t.file) {  // an empty body never reached on_body
                platform::create_parent_dirs(*t.path);
                t.file.emplace(*t.path);
            }
            if (t.check) t.check(t.file->body_path());
            t.file->commit();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Ends the transfer and tells its owner, whatever fails on the way: no failure may leave the
    // I/O thread, and the owner always hears of the end.
    void end(const std::shared_ptr<Transfer>& t, CURLcode result) noexcept {
        const char* effective_url = nullptr;
        if (t->easy) {
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective_url);
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
            curl_multi_remove_handle(multi_, t->easy);
        }
        try {
            t->failure = outcome(*t, result, effective_url ? effective_url : "");
        } catch (...) {
            t->failure = std::current_exception();
        }
        if (t->easy) {
            active_.erase(t->easy);
            curl_easy_cleanup(t->easy);  // frees the effective URL too
            t->easy = nullptr;
        }
        t->file.reset();  // a file not committed is removed here, before anyone hears of the end
        if (t->token) t->token->remove(t->registration);
        // Released once called, so that what it holds (a set's entry) goes with it even when it fails.
        auto on_end = std::move(t->on_end);
        try {
            on_end(*t);
        } catch (...) {
            // The owner's own failure: an entry of a set that it did not end ends as failed once
            // released, and the I/O thread goes on.
        }
    }

    void give_up_silent_transfers() noexcept {
        const auto now = Clock::now();
        for (auto it = active_.begin(); it != active_.end();) {
            // Taken before end() erases it from the map.
            std::shared_ptr<Transfer> t = (it++)->second;
            if (now - t->last_activity < silence_limit_) continue;
            t->silent = true;
            end(t, CURLE_OPERATION_TIMEDOUT);
        }
    }

    // Nothing in here throws: a failure of one transfer ends that transfer, never this thread.
    void run() noexcept {
        const auto sweep_every = std::clamp(silence_limit_ / 4, std::chrono::milliseconds(10),
                                            std::chrono::milliseconds(1000));
        auto next_sweep = Clock::now() + sweep_every;
        int running = 0;
        // The queues are taken over by swapping with these, so that going round allocates nothing.
        std::deque<std::shared_ptr<Transfer>> incoming, cancels;
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                incoming.swap(incoming_);
                cancels.swap(cancels_);
            }
            for (auto& t : incoming) take_up(t);
            incoming.clear();
            for (auto& t : cancels) {
                if (t->easy) end(t, CURLE_ABORTED_BY_CALLBACK);
            }
            cancels.clear();
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                auto t = it->second;
                end(t, msg->data.result);
            }
            auto now = Clock::now();
            if (now >= next_sweep) {
                give_up_silent_transfers();
                next_sweep = now + sweep_every;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - now);
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
        }
    }

    const std::chrono::milliseconds silence_limit_;
    CURLM* multi_ = nullptr;
    std::string user_agent_;
    std::shared_future<X509_STORE*> trust_store_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Transfer>> incoming_, cancels_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // I/O thread only
};

Engine& engine() {
    static Engine* the_engine = new Engine();  // never destroyed: its thread runs until the process ends
    return *the_engine;
}

// Refuses what is not an absolute https URL before anything is sent.
void check_url(const std::string& url, const std::string& shown) {
    CURLU* handle = curl_url();
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme;
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    if (rc != CURLUE_OK) throw from_http_error(HttpFailureKind::Builder, shown, std::string("invalid URL: ") + curl_url_strerror(rc));
    if (scheme != "https") throw from_http_error(HttpFailureKind::Builder, shown, "URL scheme is not https; not sent");
}

}  // namespace

ProxyChoice proxy_for(std::string_view url) {
    ProxyChoice choice;
    if (std::getenv("REQUEST_METHOD")) return choice;
    const char* all = env_pair("ALL_PROXY", "all_proxy");
    const char* own = nullptr;
    if (starts_with_ci(url, "https:")) {
        own = env_pair("HTTPS_PROXY", "https_proxy");
    } else if (starts_with_ci(url, "http:")) {
        own = env_pair("HTTP_PROXY", "http_proxy");
    }
    if (own) {
        choice.proxy = own;
    } else if (all) {
        choice.proxy = all;
    }
    if (!choice.proxy.empty()) {
        if (const char* no = env_pair("NO_PROXY", "no_proxy")) choice.no_proxy = no;
    }
    return choice;
}

std::string encode_url(std::string_view url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                     c != '`' && c != '{' && c != '|' && c != '}';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

std::shared_ptr<Transfer> new_transfer(const std::string& url_text) {
    auto t = std::make_shared<Transfer>();
    t->url = encode_url(url_text);
    check_url(t->url, url_text);
    t->shown_url = url_text;
    return t;
}

// Runs the transfer and waits for its end on this thread; the task this thread runs can cancel it.
void run_and_wait(const std::shared_ptr<Transfer>& t) {
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    auto ended = std::make_shared<Ended>();
    t->on_end = [ended](Transfer&) {
        std::lock_guard guard(ended->mutex);
        ended->ended = true;
        ended->cv.notify_all();
    };
    auto token = platform::current_cancel_token();
    if (token && token->cancelled()) throw platform::TaskCancelled{};
    engine().start(t, std::move(token));
    std::unique_lock lock(ended->mutex);
    ended->cv.wait(lock, [&] { return ended->ended; });
    // Taken out of the transfer, so that the failure belongs to this thread alone from here on.
    if (std::exception_ptr failure = std::exchange(t->failure, nullptr)) std::rethrow_exception(failure);
}

}  // namespace

Response Client::get(const std::string& url) {
    auto t = new_transfer(url);
    run_and_wait(t);
    return Response{t->status, std::move(t->body)};
}

void Client::download(const std::string& url, const fs::path& path, std::shared_ptr<platform::CancelToken> token,
                      DownloadCheck check, TransferDone done) {
    auto t = new_transfer(url);
    t->path = path;
    t->check = std::move(check);
    t->on_end = [done = std::move(done)](Transfer& ended) { done(std::exchange(ended.failure, nullptr)); };
    engine().start(t, std::move(token));
}

namespace detail {
void throw_decode_failure(const std::string& url, const std::exception& failure) {
    if (auto* decode = dynamic_cast<const DecodeError*>(&failure)) {
        throw from_http_error(HttpFailureKind::Decode, url, decode->rendered);
    }
    if (auto* installer = dynamic_cast<const InstallerError*>(&failure)) throw *installer;
    throw from_http_error(HttpFailureKind::Decode, url, failure.what());
}
}  // namespace detail

nlohmann::ordered_json fetch_json_value(const std::string& url) { return fetch_json(url, parse_json_value); }

void download_file(const std::string& url, const fs::path& path, DownloadCheck check) {
    auto t = new_transfer(url);
    t->path = path;
    t->check = std::move(check);
    run_and_wait(t);
}

}  // namespace vandrel::net

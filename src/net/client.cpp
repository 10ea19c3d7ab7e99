#include "net/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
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
X509_STORE* shared_trust_store() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        bool loaded = X509_STORE_load_file(s, X509_get_default_cert_file()) == 1;
        loaded = X509_STORE_load_path(s, X509_get_default_cert_dir()) == 1 || loaded;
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
    }();
    return store;
}

CURLcode use_shared_trust_store(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = shared_trust_store();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool got_head = false;

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    CURLcode result = CURLE_OK;
    long status = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->got_head = true;
    return size * count;
}

// One multi handle driven by one I/O thread; connections stay in its pool and are reused per host.
class Engine {
public:
    Engine() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
        multi_ = curl_multi_init();
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
        user_agent_ = std::string("vandrel-installer-rs/") + VERSION;
        shared_trust_store();
        std::thread([this] { run(); }).detach();
    }

    void submit(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard guard(mutex_);
            incoming_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard guard(mutex_);
            cancels_.push_back(t);
        }
        curl_multi_wakeup(multi_);
    }

    CURL* make_easy(Transfer& t) {
        CURL* easy = curl_easy_init();
        if (!easy) return nullptr;
        ProxyChoice proxy = proxy_for(t.url);
        curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // No time-out of any kind: libcurl's built-in connect limit is lifted as far as it goes.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
        if (!proxy.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl loads no file of its own: the shared store replaces whatever it would load.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust_store);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
        return easy;
    }

private:
    void finish(const std::shared_ptr<Transfer>& t, CURLcode result, bool cancelled) {
        long status = 0;
        if (t->easy) {
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_multi_remove_handle(multi_, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
        std::lock_guard guard(t->mutex);
        t->result = result;
        t->status = status;
        t->cancelled = cancelled;
        t->done = true;
        t->cv.notify_all();
    }

    void run() {
        int running = 0;
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> incoming, cancels;
            {
                std::lock_guard guard(mutex_);
                incoming.swap(incoming_);
                cancels.swap(cancels_);
            }
            for (auto& t : incoming) {
                t->easy = make_easy(*t);
                if (!t->easy) {
                    finish(t, CURLE_OUT_OF_MEMORY, false);
                    continue;
                }
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    finish(t, CURLE_FAILED_INIT, false);
                    continue;
                }
                active_.emplace(t->easy, t);
            }
            for (auto& t : cancels) {
                if (!t->easy) continue;
                active_.erase(t->easy);
                finish(t, CURLE_ABORTED_BY_CALLBACK, true);
            }
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                auto t = it->second;
                active_.erase(it);
                finish(t, msg->data.result, false);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::string user_agent_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Transfer>> incoming_, cancels_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

Engine& engine() {
    static Engine* the_engine = new Engine();  // never destroyed: its thread runs until the process ends
    return *the_engine;
}

HttpFailureKind failure_kind(const Transfer& t) {
    switch (t.result) {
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

std::string failure_cause(const Transfer& t) {
    std::string cause = curl_easy_strerror(t.result);
    if (t.errbuf[0]) {
        cause += ": ";
        cause += t.errbuf;
    }
    return cause;
}

// Refuses what is not an absolute http(s) URL before anything is sent.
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
    if (scheme != "http" && scheme != "https") throw from_http_error(HttpFailureKind::Builder, shown, "URL scheme is not allowed");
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

Response Client::get(const std::string& url_text) {
    std::string url = encode_url(url_text);
    check_url(url, url_text);
    Engine& e = engine();
    auto t = std::make_shared<Transfer>();
    t->url = url;

    auto token = platform::current_cancel_token();
    std::uint64_t registration = 0;
    if (token) {
        if (token->cancelled()) throw platform::TaskCancelled{};
        std::weak_ptr<Transfer> weak = t;
        registration = token->on_cancel([&e, weak] {
            if (auto strong = weak.lock()) e.cancel(strong);
        });
    }
    e.submit(t);
    {
        std::unique_lock lock(t->mutex);
        t->cv.wait(lock, [&] { return t->done; });
    }
    if (token) token->remove(registration);
    if (t->cancelled) throw platform::TaskCancelled{};
    if (t->result != CURLE_OK) throw from_http_error(failure_kind(*t), url_text, failure_cause(*t));
    return Response{t->status, std::move(t->body)};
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

void download_file(const std::string& url, const std::filesystem::path& path) {
    Response response = CLIENT.get(url);
    if (response.status < 200 || response.status > 299) {
        throw from_http_error(HttpFailureKind::Status, url, "HTTP status " + status_text(response.status));
    }
    platform::replace_file(path, response.body);
}

}  // namespace vandrel::net

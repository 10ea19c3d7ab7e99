#pragma once
// CLIENT, the process's one HTTP client, and the two ways the program consumes responses:
// the JSON fetch (the whole body in memory) and downloads (the body streamed to disk).
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"

namespace vandrel::net {

struct Response {
    long status = 0;
    std::string body;
};

// Which proxy a request for `url` goes through, read from the environment the way the client
// reads it: upper-case names first, ALL_PROXY as the fallback of both schemes, none at all when
// REQUEST_METHOD is set. Empty when no proxy is used.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};
ProxyChoice proxy_for(std::string_view url);

// The URL as the client sends it: characters that a URL cannot hold are percent-encoded.
std::string encode_url(std::string_view url);

// Checks a downloaded body before it is put in place, given a path that opens its temporary file;
// throws to refuse it.
using DownloadCheck = std::function<void(const std::filesystem::path& temporary)>;
// How a transfer ended: nullptr, or its failure (InstallerError, or platform::TaskCancelled).
using TransferDone = std::function<void(std::exception_ptr failure)>;

// The most a body kept in memory may hold (every metadata document is one): a peer that sends
// more, or announces more, fails the request as soon as that shows, so that a body without end
// cannot grow the process without bound.
inline constexpr std::size_t MAX_METADATA_BODY = 64 * 1024 * 1024;

// One libcurl multi handle driven by one I/O thread. Every transfer is an HTTP/1.1 request over
// https (a URL of another scheme is refused before anything is sent) with the program's user
// agent, redirects followed (at most 10, and to https only), proxies from the environment,
// connections kept per host and reused. A transfer that receives nothing for 60 s fails. A waiting
// transfer holds no thread of its own: the I/O thread moves its bytes.
//
// No encoding is asked for and no range, so a final response whose head leaves the body's extent
// unknown (a Content-Length that cannot be read, or two that differ) or says it is encoded (any
// Content-Encoding but identity) fails every request.
class Client {
public:
    // One GET; blocks until the whole body has arrived. The status is not examined here. A body
    // past MAX_METADATA_BODY fails. Throws InstallerError (from_http_error). Inside a task,
    // cancelling the task stops the transfer and throws platform::TaskCancelled.
    Response get(const std::string& url);

    // Starts a GET whose body is streamed into a temporary file beside `path` and returns at once.
    // Missing parent folders are created when the body begins. A complete body with a 2xx status
    // that carries a whole body (so not 204, 205 or 206) passes `check` (when given) and is then
    // renamed over `path`; until then an old file at `path` stays as it was, and on any failure
    // the temporary file is removed. Any other status fails and writes nothing. Cancelling `token`
    // (may be null) stops the transfer.
    // `done` is called exactly once, on the I/O thread, after the file work has ended; a failure it
    // throws is dropped there. A URL that cannot be sent is thrown at once, and `done` is then
    // never called.
    void download(const std::string& url, const std::filesystem::path& path, std::shared_ptr<platform::CancelToken> token,
                  DownloadCheck check, TransferDone done);
};

// Created on first use, shared by every task, never closed.
extern Client CLIENT;

// The JSON fetch: one GET, the body decoded by `parse` (a record reader) whatever the status.
// A decoding failure becomes the decode kind of from_http_error.
template <class Parse>
auto fetch_json(const std::string& url, Parse parse) -> decltype(parse(std::string_view{}));

// The JSON fetch of a generic value whose objects keep their key order.
nlohmann::ordered_json fetch_json_value(const std::string& url);

// Client::download, waited for; inside a task, cancelling the task stops it.
void download_file(const std::string& url, const std::filesystem::path& path, DownloadCheck check = {});

namespace detail {
[[noreturn]] void throw_decode_failure(const std::string& url, const std::exception& failure);
}

template <class Parse>
auto fetch_json(const std::string& url, Parse parse) -> decltype(parse(std::string_view{})) {
    Response response = CLIENT.get(url);
    try {
        return parse(std::string_view(response.body));
    } catch (const std::exception& failure) {
        detail::throw_decode_failure(url, failure);
    }
}

}  // namespace vandrel::net

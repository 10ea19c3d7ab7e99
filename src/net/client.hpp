#pragma once
// CLIENT, the process's one HTTP client, and the two ways the program consumes responses:
// the JSON fetch and download_file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

class Client {
public:
    // One GET; blocks until the whole body has arrived. The status is not examined here.
    // Throws InstallerError (from_http_error). Inside a task, cancelling the task stops the transfer
    // and throws platform::TaskCancelled.
    Response get(const std::string& url);
};

// Created on first use, shared by every task, never closed.
extern Client CLIENT;

// The JSON fetch: one GET, the body decoded by `parse` (a record reader) whatever the status.
// A decoding failure becomes the decode kind of from_http_error.
template <class Parse>
auto fetch_json(const std::string& url, Parse parse) -> decltype(parse(std::string_view{}));

// The JSON fetch of a generic value whose objects keep their key order.
nlohmann::ordered_json fetch_json_value(const std::string& url);

// Stores the body found at `url` as the file at `path`: missing parent folders are created, an
// existing file is removed first. A response whose status is not 2xx fails and writes nothing.
void download_file(const std::string& url, const std::filesystem::path& path);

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

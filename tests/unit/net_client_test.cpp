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

#pragma once
// The proxy of image fetches, chosen from the environment in our own order rather than
// libcurl's (which reads the scheme's own variable before ALL_PROXY): the first of ALL_PROXY,
// all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and parses serves
// both schemes; the hosts of NO_PROXY (else no_proxy) go direct.

#include <functional>
#include <optional>
#include <string>

namespace tessel::server::image_io {

struct ProxyChoice {
  std::optional<std::string> proxy;     // absent: direct
  std::optional<std::string> no_proxy;  // libcurl's list form (comma-separated hosts)
};

// A variable's value, absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

ProxyChoice choose_proxy(const EnvLookup& env);
// choose_proxy over the process environment.
ProxyChoice proxy_from_environment();

}  // namespace tessel::server::image_io

#pragma once
// Where a model download may fetch from: https anywhere; plain http only within the one
// loopback server that the hub's base address names (a local test hub), so that neither the
// setting nor a redirect can ever send a real download over plain http.

#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

class UrlPolicy {
 public:
  // Fails with "the model hub URL {base} must use https" (or "... is not a valid URL").
  static Result<UrlPolicy, std::string> for_base(std::string_view base_url);

  // Whether a request (or a redirect hop) may go to `url`. Fails with "not a valid URL: {url}"
  // or "refusing to fetch {url}: only https is allowed".
  Result<void, std::string> check(std::string_view url) const;

 private:
  std::string scheme_, host_, port_;  // the base's origin; the port always spelled out
};

// True for hosts that name this machine: 127.0.0.0/8, ::1 (with or without brackets) and
// "localhost" (any case).
bool is_loopback_host(std::string_view host);

}  // namespace common

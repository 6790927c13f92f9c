/*
 * Checks the two parsers on literal JSON and the whole lookup against shell scripts that play the
 * client, so neither Tailscale nor a network is needed. The cases are tables, and each check
 * prints the row's JSON or address so that a failing row can be found. The last test runs /bin/sh
 * directly to check how output, exit status and time limit are treated.
 */
#include "quarry/tailnet/tailnet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_dir.h"

namespace quarry::tailnet {
namespace {

TEST(TailnetTest, ParsesStatus) {
  struct Case {
    const char* json;
    // nullopt means that parse_status must give nothing; the row's addresses are then not
    // compared.
    std::optional<std::string> dns;
    std::vector<std::string> addresses;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"mac.tail1.ts.net.","TailscaleIPs":["100.64.0.1","fd7a::1"]}})",
       "mac.tail1.ts.net",
       {"100.64.0.1", "fd7a::1"}},
      {R"({"BackendState":"Running","Self":{"DNSName":"box..","TailscaleIPs":[1,"100.64.0.2",null]}})",
       "box",
       {"100.64.0.2"}},
      {R"({"BackendState":"Running","Self":{"DNSName":"box","TailscaleIPs":"100.64.0.2"}})", "box", {}},
      {R"({"BackendState":"Running","Self":{"DNSName":"box"}})", "box", {}},
      {R"({"BackendState":"Stopped","Self":{"DNSName":"box"}})", std::nullopt, {}},
      {R"({"BackendState":"NeedsLogin"})", std::nullopt, {}},
      {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", std::nullopt, {}},
      {R"({"BackendState":"Running","Self":{"DNSName":7}})", std::nullopt, {}},
      {R"({"BackendState":"Running","Self":[]})", std::nullopt, {}},
      {R"({"BackendState":"Running"})", std::nullopt, {}},
      {R"([])", std::nullopt, {}},
      {"not json", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto info = parse_status(c.json);
    // ASSERT rather than EXPECT: if only info had a value, going on would dereference an empty
    // c.dns.
    ASSERT_EQ(info.has_value(), c.dns.has_value()) << c.json;
    if (!info) continue;
    EXPECT_EQ(info->dns_name, *c.dns) << c.json;
    EXPECT_EQ(info->addresses, c.addresses) << c.json;
  }
}

// The rows without a base each break the match at a different point: another spelling of the host,
// a handler without a proxy, a site without handlers, no "Web", a "Web" of the wrong type, and
// broken JSON.
TEST(TailnetTest, FindsTheServeProxyToTheServer) {
  struct Case {
    const char* json;
    const char* addr;
    std::optional<std::string> base;
  } cases[] = {
      {R"({"Web":{"mac.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8788"}}}}})", "127.0.0.1:8788",
       "https://mac.ts.net:443"},
      {R"({"Web":{"mac.ts.net:8443":{"Handlers":{"/quarry/":{"Proxy":"http://127.0.0.1:8788"}}}}})",
       "127.0.0.1:8788", "https://mac.ts.net:8443/quarry"},
      // Sites and mounts are tried in key order; the first match wins.
      {R"({"Web":{"b:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1"}}},
                  "a:443":{"Handlers":{"/z":{"Proxy":"http://127.0.0.1:1"},"/y":{"Proxy":"http://127.0.0.1:1"}}}}})",
       "127.0.0.1:1", "https://a:443/y"},
      {R"({"Web":{"mac.ts.net:443":{"Handlers":{"/":{"Proxy":"http://localhost:8788"}}}}})", "127.0.0.1:8788",
       std::nullopt},
      {R"({"Web":{"mac.ts.net:443":{"Handlers":{"/":{"Path":"/srv"}}}}})", "127.0.0.1:8788", std::nullopt},
      {R"({"Web":{"mac.ts.net:443":{}}})", "127.0.0.1:8788", std::nullopt},
      {R"({"TCP":{"443":{"HTTPS":true}}})", "127.0.0.1:8788", std::nullopt},
      {R"({"Web":[]})", "127.0.0.1:8788", std::nullopt},
      {"{", "127.0.0.1:8788", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_serve_proxy(c.json, c.addr), c.base) << c.json;
}

// A stand-in for the tailscale client: answers "--version", and the two queries from the
// files status.json and serve.json beside it (a missing file makes the query fail).
void write_client(const testkit::TempDir& tmp, const std::string& dir, const std::string& status,
                  const std::optional<std::string>& serve) {
  // The script finds its answers through $0, so each folder is a client of its own. "$*" joins the
  // arguments into one string, so a changed or reordered argument in tailnet.cpp falls through to
  // exit 2 and the query fails.
  const auto script = tmp.write(dir + "/tailscale", R"(#!/bin/sh
here=$(dirname "$0")
case "$*" in
  --version) echo 1.80.0 ;;
  "status --json") cat "$here/status.json" ;;
  "serve status --json") cat "$here/serve.json" ;;
  *) exit 2 ;;
esac
)");
  ::chmod(script.c_str(), 0755);
  tmp.write(dir + "/status.json", status);
  if (serve) tmp.write(dir + "/serve.json", *serve);
}

constexpr const char* kRunning =
    R"({"BackendState":"Running","Self":{"DNSName":"mac.tail1.ts.net.","TailscaleIPs":["100.64.0.1"]}})";
// Matches port 8788 only; rows with port 9000 therefore get past the proxy and test the direct
// address.
constexpr const char* kProxy =
    R"({"Web":{"mac.tail1.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8788"}}}}})";

// The host in a URL shows which client answered: "mac.tail1.ts.net" comes from on-path, "other"
// from fixed.
TEST(TailnetTest, AsksTheClientForTheUrl) {
  testkit::TempDir tmp("quarry-tailnet");
  // The script's folder comes first, so a bare "tailscale" finds it before an installed client.
  // /usr/bin and /bin stay because the script itself calls dirname and cat.
  testkit::ScopedEnv path("PATH", ((tmp.path() / "on-path").string() + ":/usr/bin:/bin").c_str());
  write_client(tmp, "on-path", kRunning, kProxy);
  write_client(tmp, "fixed", R"({"BackendState":"Running","Self":{"DNSName":"other"}})", "{}");
  write_client(tmp, "stopped", R"({"BackendState":"Stopped"})", "{}");
  write_client(tmp, "no-serve", kRunning, std::nullopt);
  const std::filesystem::path path_first[] = {"tailscale", tmp / "fixed/tailscale"};
  const std::filesystem::path missing_first[] = {tmp / "absent/tailscale", tmp / "fixed/tailscale"};
  const std::filesystem::path none[] = {tmp / "absent/tailscale", "/nonexistent/tailscale"};
  const std::filesystem::path stopped[] = {tmp / "stopped/tailscale"};
  const std::filesystem::path no_serve[] = {tmp / "no-serve/tailscale"};
  struct Case {
    // Only refers to one of the arrays above, which must outlive the table.
    std::span<const std::filesystem::path> candidates;
    const char* addr;
    std::optional<std::string> url;
  } cases[] = {
      {path_first, "127.0.0.1:8788", "https://mac.tail1.ts.net:443/mcp"},
      {path_first, "100.64.0.1:9000", "http://mac.tail1.ts.net:9000/mcp"},
      {path_first, "127.0.0.1:9000", std::nullopt},
      {path_first, "no-port", std::nullopt},
      {missing_first, "0.0.0.0:9000", "http://other:9000/mcp"},  // no addresses listed
      {missing_first, "100.64.0.1:9000", std::nullopt},
      {none, "0.0.0.0:9000", std::nullopt},
      {stopped, "0.0.0.0:9000", std::nullopt},
      {no_serve, "100.64.0.1:9000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_url_for(c.addr, c.candidates), c.url) << c.addr;
}

TEST(TailnetTest, RunGivesOutputOnlyForCleanExits) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8; it comes back as U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(run("/bin/sh", {"-c", "printf 'ok\\377'"}), "ok\xEF\xBF\xBD");
  // The text is printed before the failure and must still be dropped, because the exit status
  // decides.
  EXPECT_EQ(run("/bin/sh", {"-c", "echo out; exit 1"}), std::nullopt);
  EXPECT_EQ(run("/nonexistent/program", {}), std::nullopt);
  EXPECT_EQ(run("/bin/sh", {"-c", "sleep 5"}, std::chrono::milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace quarry::tailnet

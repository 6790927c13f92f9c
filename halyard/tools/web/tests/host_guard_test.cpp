/*
 * Checks which addresses the web tools agree to open, using tables of cases. The guard tests cover
 * private hosts, addresses that are not web pages, and the numeric forms a host can take. The
 * settings test then writes endpoints to a defaults file and checks which of them configuredAccess
 * accepts.
 */
#include <gtest/gtest.h>

#include "halyard/tools/web/web_access.h"
#include "testkit/temp_dir.h"

namespace halyard::WebSearch {
namespace {

TEST(HostGuardTest, RefusesThisMachineAndPrivateNetworks) {
  const char* refused[] = {
      "http://127.0.0.1/",       "http://[::1]/",          "http://10.1.2.3/",        "http://0.0.0.0/",
      "http://169.254.1.1/",     "http://172.20.0.1/",     "http://192.168.0.1/",     "http://printer.local/",
      "http://router.internal/", "http://LOCALHOST/",      "http://[fd12::1]/",       "http://app.localhost/",
      "http://127.1/",           "http://2130706433/",     "http://0x7f.0.0.1/",      "http://0177.0.0.1/",
      "http://localhost./",      "http://10.0.0.1./",      "http://100.64.0.1/",      "http://198.18.0.1/",
      "http://224.0.0.1/",       "http://240.0.0.1/",      "http://255.255.255.255/", "http://[::]/",
      "http://[ff02::1]/",       "http://[::ffff:127.0.0.1]/", "http://[::ffff:8.8.8.8]/", "http://[::127.0.0.1]/",
      "http://[64:ff9b::a00:1]/", "http://[fe80::1]/",     "https://0/",
  };
  for (const char* url : refused) {
    auto result = checkPublicHost(url);
    // ASSERT ends the test here, so error() is read only from a refused result.
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().message, kPrivateRefusal) << url;
  }
  for (const char* url : {"http://172.32.0.1/", "http://192.169.0.1/", "https://example.com/a", "http://8.8.8.8/",
                          "HTTPS://Example.COM/", "http://[2001:4860:4860::8888]/", "http://localhost.example.com/"}) {
    EXPECT_TRUE(checkPublicHost(url).ok()) << url;
  }
}

TEST(HostGuardTest, RefusesWhatIsNotAWebPage) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {{"ftp://example.com/file", "only web pages can be opened"},
               {"file:///etc/passwd", "only web pages can be opened"},
               {"example.com", "only web pages can be opened"},
               {"http:///path/only", "that URL has no host"}};
  for (const auto& c : cases) {
    auto result = checkPublicHost(c.url);
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
}

// Short, decimal, hexadecimal and octal spellings must all come out as the plain address: 0177 is
// octal for 127, and "127.1" fills the missing middle parts with zeros.
TEST(HostGuardTest, ReadsNumericHostsAsTheResolverDoes) {
  const struct {
    const char* host;
    const char* address;
  } cases[] = {{"127.1", "127.0.0.1"},           {"2130706433", "127.0.0.1"}, {"0x7f.0.0.1", "127.0.0.1"},
               {"0177.0.0.1", "127.0.0.1"},      {"[::1]", "::1"},            {"10.0.0.1.", "10.0.0.1"},
               {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"}};
  for (const auto& c : cases) EXPECT_EQ(literalAddress(c.host), c.address) << c.host;
  // Hex letters without a 0x prefix leave a name a name, and five parts are too many for an IPv4
  // address.
  for (const char* name : {"example.com", "face.b00c", "", "1.2.3.4.5", "cafe"}) {
    EXPECT_FALSE(literalAddress(name)) << name;
  }
  // False covers text that is no address at all, so it must not be read as "this is a public
  // address".
  EXPECT_FALSE(isPrivateIP("not an address"));
  EXPECT_FALSE(isPrivateIP("93.184.216.34"));
  EXPECT_TRUE(isPrivateIP("172.31.255.255"));
  EXPECT_FALSE(isPrivateIP("172.32.0.0"));
}

}  // namespace
}  // namespace halyard::WebSearch

namespace halyard::WebSearch {
namespace {

// The two endpoints are settings; a value the guard would refuse anyway keeps the built-in one.
TEST(WebAccessSettingsTest, TheEndpointsComeFromTheUserDefaults) {
  // A missing value leaves its key unwritten, which is how the first case reaches the built-in
  // endpoints.
  struct Case {
    std::optional<std::string> search, encyclopedia;
    std::string expectedSearch, expectedEncyclopedia;
  };
  const WebAccess& builtIn = WebAccess::defaults();
  const Case cases[] = {
      {std::nullopt, std::nullopt, builtIn.liteSearchURL, builtIn.encyclopediaSite},
      {"https://search.example.org/lite/", "https://de.wikipedia.org", "https://search.example.org/lite/",
       "https://de.wikipedia.org"},
      {"http://127.0.0.1:8080/", "https://192.168.1.2", builtIn.liteSearchURL, builtIn.encyclopediaSite},
      {"file:///etc/passwd", "", builtIn.liteSearchURL, builtIn.encyclopediaSite},
  };
  for (const Case& c : cases) {
    // Each case has its own directory, so a setting written by one cannot leak into the next.
    testkit::TempDir dir;
    SettingsDefaults defaults(dir.path() / "defaults.ini");
    if (c.search) defaults.setString(kSearchEndpointKey, *c.search);
    if (c.encyclopedia) defaults.setString(kEncyclopediaSiteKey, *c.encyclopedia);
    const WebAccess access = configuredAccess(defaults);
    EXPECT_EQ(access.liteSearchURL, c.expectedSearch) << c.search.value_or("-");
    EXPECT_EQ(access.encyclopediaSite, c.expectedEncyclopedia) << c.encyclopedia.value_or("-");
    // Changing the endpoints must leave the timeout as it was built in.
    EXPECT_EQ(access.totalTimeout, builtIn.totalTimeout);
  }
}

}  // namespace
}  // namespace halyard::WebSearch

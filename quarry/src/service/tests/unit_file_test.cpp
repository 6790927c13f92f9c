#include "quarry/service/unit_file.h"

#include <gtest/gtest.h>

namespace quarry::service {
namespace {

TEST(UnitFileTest, WatchUnitText) {
  auto unit = build_unit(kWatchLabel, "/usr/local/bin/quarry", std::nullopt, {"watch"},
                         "/home/ann/.local/share/quarry/logs/watch.log");
  ASSERT_TRUE(unit.ok()) << unit.error().display();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=quarry watch (com.quarry.watch)\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/usr/local/bin/quarry\" \"-v\" \"watch\"\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "Nice=10\n"
            "IOSchedulingClass=best-effort\n"
            "IOSchedulingPriority=7\n"
            "StandardOutput=append:/home/ann/.local/share/quarry/logs/watch.log\n"
            "StandardError=append:/home/ann/.local/share/quarry/logs/watch.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(UnitFileTest, ServeUnitCarriesConfigAndAddress) {
  auto unit = build_unit(kServeLabel, "/opt/q & co/quarry", "/etc/<q>/c.toml",
                         {"serve", "--http", "127.0.0.1:8788"}, "/var/log/100%/serve.log");
  ASSERT_TRUE(unit.ok()) << unit.error().display();
  EXPECT_NE(unit->find("Description=quarry serve --http 127.0.0.1:8788 (com.quarry.serve)\n"),
            std::string::npos);
  EXPECT_NE(unit->find("ExecStart=\"/opt/q & co/quarry\" \"--config\" \"/etc/<q>/c.toml\" \"-v\" \"serve\" "
                       "\"--http\" \"127.0.0.1:8788\"\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("StandardOutput=append:/var/log/100%%/serve.log\n"), std::string::npos);
  EXPECT_EQ(http_addr_in_unit(*unit), "127.0.0.1:8788");
}

TEST(UnitFileTest, ExecWordsReadBackExactly) {
  struct Case {
    std::string word;
    std::string written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"with space", "\"with space\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"50% of $HOME", "\"50%% of $$HOME\""},
      {"line\nfeed\ttab", "\"line\\x0afeed\\x09tab\""},
      {";", "\"\\x3b\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF"
       "byte",
       "\"bad\\xffbyte\""},
      {"", "\"\""},
  };
  std::string line;
  std::vector<std::string> words;
  for (const auto& c : cases) {
    EXPECT_EQ(exec_word(c.word), c.written) << c.word;
    line += (line.empty() ? "" : " ") + exec_word(c.word);
    words.push_back(c.word);
  }
  EXPECT_EQ(split_exec_words(line), words);
  EXPECT_EQ(split_exec_words("a 'b c'  \"d\"e"), (std::vector<std::string>{"a", "b c", "de"}));
  EXPECT_EQ(split_exec_words("\"open"), std::nullopt);
}

TEST(UnitFileTest, RefusesValuesAUnitLineCannotHold) {
  EXPECT_FALSE(build_unit(kWatchLabel, "/q", std::nullopt, {"watch"}, "/logs\n/watch.log").ok());
  EXPECT_FALSE(build_unit(kWatchLabel, "/q", std::nullopt, {"watch"}, "/logs\xFF/watch.log").ok());
  EXPECT_FALSE(build_unit(kWatchLabel, "/q", std::nullopt, {"watch"}, "/w.log", "/data\n").ok());
  // The data folder's line keeps "%" from specifier expansion and quotes and backslashes as written.
  auto odd = build_unit(kWatchLabel, "/q", std::nullopt, {"watch"}, "/w.log", "/h/50% \"x\"\\y");
  ASSERT_TRUE(odd.ok());
  EXPECT_NE(odd->find("\nEnvironment=\"XDG_DATA_HOME=/h/50%% \\\"x\\\"\\\\y\"\n"), std::string::npos) << *odd;
  auto refused = unit_value("a\rb");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("control character"), std::string::npos);
}

TEST(UnitFileTest, AddressReadBackFromUnitText) {
  struct Case {
    std::string text;
    std::optional<std::string> addr;
  } cases[] = {
      {"[Service]\nExecStart=\"/q\" \"-v\" \"serve\" \"--http\" \"0.0.0.0:9000\"\n", "0.0.0.0:9000"},
      {"ExecStart=/q serve --http  10.0.0.2:1 \n", "10.0.0.2:1"},
      {"ExecStart=\"/q\" \"-v\" \"watch\"\n", std::nullopt},
      {"ExecStart=\"/q\" \"serve\" \"--http\"\n", std::nullopt},
      {"Description=x --http y\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_addr_in_unit(c.text), c.addr) << c.text;
}

}  // namespace
}  // namespace quarry::service

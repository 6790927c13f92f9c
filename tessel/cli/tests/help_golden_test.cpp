// Every command's help page against its golden text. With TESSEL_CLI_UPDATE_GOLDEN set, the
// golden files are rewritten from the current output instead (review the diff before keeping it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tessel/cli/command.h"

namespace tessel::cli {
namespace {

using common::cli::CommandDef;
using common::cli::ParseExit;

struct Page {
  std::vector<std::string> path;  // subcommand names below the program
  std::string flag;               // "--help" or "-h"
};

// Every command's long page, except that the metrics actions (pages that mostly repeat the
// global options) are kept in their short form; `regress` has a long text of its own.
void collect(const CommandDef& c, std::vector<std::string> path, std::vector<Page>& out) {
  const bool action = path.size() >= 2 && path[0] == "metrics";
  out.push_back({path, action ? "-h" : "--help"});
  if (action && c.name == "regress") out.push_back({path, "--help"});
  for (const auto& s : c.subcommands) {
    auto sub = path;
    sub.push_back(s.name);
    collect(s, sub, out);
  }
}

std::string golden_name(const Page& page) {
  std::string name = "tessel";
  for (const auto& p : page.path) name += "-" + p;
  return name + (page.flag == "-h" ? ".short.txt" : ".txt");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(TesselHelp, EveryPageMatchesItsGoldenText) {
  const CommandDef root = command();
  std::vector<Page> pages;
  collect(root, {}, pages);
  pages.push_back({{}, "-h"});
  pages.push_back({{"serve"}, "-h"});
  pages.push_back({{"info"}, "-h"});
  const bool update = std::getenv("TESSEL_CLI_UPDATE_GOLDEN") != nullptr;
  for (const auto& page : pages) {
    std::vector<std::string> args{"/usr/local/bin/tessel"};
    args.insert(args.end(), page.path.begin(), page.path.end());
    args.push_back(page.flag);
    auto result = parse_cli(args, common::cli::empty_env());
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    const std::string file = std::string(TESSEL_CLI_GOLDEN_DIR) + "/" + golden_name(page);
    if (update) {
      std::ofstream(file, std::ios::binary) << exit.out;
      continue;
    }
    EXPECT_EQ(exit.out, read_file(file)) << golden_name(page);
  }
}

TEST(TesselHelp, HelpSubcommandShowsTheSamePageAsHelpFlag) {
  const std::vector<std::vector<std::string>> paths = {
      {"serve"}, {"metrics", "prompts", "add"}, {"eval", "ppl"}};
  for (const auto& path : paths) {
    std::vector<std::string> by_flag{"tessel"}, by_command{"tessel", "help"};
    by_flag.insert(by_flag.end(), path.begin(), path.end());
    by_flag.push_back("--help");
    by_command.insert(by_command.end(), path.begin(), path.end());
    auto flag = std::get<ParseExit>(parse_cli(by_flag, common::cli::empty_env()));
    auto help = std::get<ParseExit>(parse_cli(by_command, common::cli::empty_env()));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, flag.out);
  }
}

}  // namespace
}  // namespace tessel::cli

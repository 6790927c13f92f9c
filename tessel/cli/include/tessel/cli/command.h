#pragma once
// tessel's command line: the complete definition (program, global options, every subcommand
// with its options), and the road from the process arguments to the `Cli` record.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cli/parse.h"
#include "common/cli/read.h"
#include "common/cli/definition.h"
#include "common/result.h"
#include "tessel/cli/records.h"

namespace tessel::cli {

inline constexpr std::string_view kVersion = "0.3.0";

// The whole definition. Built afresh on each call; the typed defaults it shows are rendered
// once per process.
common::cli::CommandDef command();

// The chosen subcommand's record, taken out of the top-level parse result (the globals are
// left alone).
common::Result<Cmd, common::cli::ReadError> read_cmd(common::cli::Matches& top);

// The globals, in their order, then the subcommand's record.
common::Result<Cli, common::cli::ReadError> read_cli(common::cli::Matches& top);

// Parses the process arguments (program path first). Help, version and usage errors, the
// reader's included, come back as the text and status to end the process with.
std::variant<Cli, common::cli::ParseExit> parse_cli(
    const std::vector<std::string>& args, const common::cli::EnvLookup& env = common::cli::process_env());

}  // namespace tessel::cli

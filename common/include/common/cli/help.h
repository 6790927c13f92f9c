#pragma once
// Help pages and usage lines generated from a command definition.
//
// Two forms: the short one (-h, and the help printed on a bare command) lists each argument
// on one line with its one-line help; the long one (--help, the help subcommand) shows long
// texts, each argument on its own line with the help below it, and the help of each possible
// value. A command with no long text anywhere renders the same in both forms.

#include <string>
#include <string_view>
#include <vector>

#include "common/cli/parse.h"
#include "common/cli/definition.h"

namespace common::cli {

enum class HelpForm : uint8_t { Short, Long };

// `chain` holds the commands from the program down to the one whose help is rendered.
std::string render_help(const std::vector<const CommandDef*>& chain, std::string_view bin_name,
                        HelpForm form, const EnvLookup& env = process_env());

// "<bin> <sub> <sub>": how messages name a command.
std::string command_path(const std::vector<const CommandDef*>& chain, std::string_view bin_name);

// "<bin> <sub>... [OPTIONS] <required options> <positionals> <COMMAND>".
std::string usage_line(const std::vector<const CommandDef*>& chain, std::string_view bin_name);

// How an argument is named in messages: "--port <PORT>", "--full", "<AUDIO>", "<QUERY>...".
std::string arg_display(const ArgDef& arg);

}  // namespace common::cli

#include "common/cli/help.h"

#include <algorithm>

#include "common/cli/values.h"

namespace common::cli {
namespace {

constexpr std::string_view kNextLineIndent = "          ";  // help below its argument

bool is_positional(const ArgDef& a) {
  return a.kind == ArgKind::Positional || a.kind == ArgKind::Positionals;
}

bool takes_value(const ArgDef& a) { return a.kind == ArgKind::Value || a.kind == ArgKind::OptionalValue; }

// The argument as a help row names it (the short-option column apart).
std::string arg_label(const ArgDef& a) {
  if (a.kind == ArgKind::Positional) return "<" + a.value_name + ">";
  if (a.kind == ArgKind::Positionals) return "<" + a.value_name + ">...";
  std::string label = "--" + a.long_name;
  if (a.kind == ArgKind::Value) label += " <" + a.value_name + ">";
  if (a.kind == ArgKind::OptionalValue) label += " [<" + a.value_name + ">]";
  if (a.kind == ArgKind::Count) label += "...";
  return label;
}

const std::vector<PossibleValue>* possible_values_of(const ArgDef& a) {
  if (a.value_type == ValueType::Bool) return &bool_values();
  if (a.value_type == ValueType::Choice) return &a.possible_values;
  return nullptr;
}

bool values_have_help(const ArgDef& a) {
  const auto* values = possible_values_of(a);
  return values != nullptr &&
         std::any_of(values->begin(), values->end(), [](const auto& v) { return !v.help.empty(); });
}

// The options a command's help lists: its own, then the globals of the commands above it,
// nearest first.
std::vector<const ArgDef*> listed_options(const std::vector<const CommandDef*>& chain) {
  std::vector<const ArgDef*> out;
  for (const auto& a : chain.back()->args)
    if (!is_positional(a)) out.push_back(&a);
  for (size_t level = chain.size() - 1; level-- > 0;)
    for (const auto& a : chain[level]->args)
      if (a.global) out.push_back(&a);
  return out;
}

bool has_long_help(const std::vector<const CommandDef*>& chain) {
  const CommandDef& c = *chain.back();
  if (!c.long_about.empty()) return true;
  auto is_long = [](const ArgDef& a) { return !a.long_help.empty() || values_have_help(a); };
  for (const ArgDef* a : listed_options(chain))
    if (is_long(*a)) return true;
  return std::any_of(c.args.begin(), c.args.end(),
                     [&](const ArgDef& a) { return is_positional(a) && is_long(a); });
}

// The bracketed notes after an argument's help: environment variable, default, aliases and,
// unless they are listed with their own help, the possible values.
std::vector<std::string> notes_of(const ArgDef& a, HelpForm form, const EnvLookup& env) {
  std::vector<std::string> notes;
  if (!a.env.empty()) {
    std::string value;
    if (auto set = env(a.env)) value = *set;
    notes.push_back("[env: " + a.env + "=" + value + "]");
  }
  if (takes_value(a) && a.default_text) {
    const std::string& d = *a.default_text;
    const bool spaced = std::any_of(d.begin(), d.end(), [](char c) { return c == ' ' || c == '\t'; });
    notes.push_back("[default: " + (spaced ? "\"" + d + "\"" : d) + "]");
  }
  if (!a.aliases.empty()) {
    std::string names;
    for (const auto& alias : a.aliases) names += (names.empty() ? "--" : ", --") + alias;
    notes.push_back("[aliases: " + names + "]");
  }
  const auto* values = possible_values_of(a);
  if (values != nullptr && !(form == HelpForm::Long && values_have_help(a))) {
    std::string names;
    for (const auto& v : *values) names += (names.empty() ? "" : ", ") + v.name;
    notes.push_back("[possible values: " + names + "]");
  }
  return notes;
}

// Appends `text` with every line after the first indented by `indent` (empty lines stay empty).
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!first) out += "\n";
    if (!first && !line.empty()) out += indent;
    out += line;
    first = false;
    start = end + 1;
  }
}

struct Row {
  std::string label;
  std::string text;  // help and notes, as the form arranges them
  const ArgDef* arg = nullptr;
};

std::string row_text(const ArgDef& a, HelpForm form, const EnvLookup& env) {
  const std::string& help = form == HelpForm::Long ? (a.long_help.empty() ? a.help : a.long_help)
                                                   : (a.help.empty() ? a.long_help : a.help);
  std::string text = help;
  const std::vector<std::string> notes = notes_of(a, form, env);
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i == 0 && !text.empty())
      text += form == HelpForm::Long ? "\n\n" : " ";
    else if (i > 0)
      text += form == HelpForm::Long ? "\n" : " ";
    text += notes[i];
  }
  if (form == HelpForm::Long && values_have_help(a)) {
    const auto& values = *possible_values_of(a);
    size_t longest = 0;
    for (const auto& v : values) longest = std::max(longest, v.name.size());
    if (!text.empty()) text += "\n\n";
    text += "Possible values:";
    for (const auto& v : values) {
      text += "\n- " + v.name;
      if (!v.help.empty()) text += ": " + std::string(longest - v.name.size(), ' ') + v.help;
    }
  }
  return text;
}

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows, bool next_line) {
  if (rows.empty()) return;
  out += "\n" + std::string(title) + ":\n";
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.label.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (next_line) {
      if (i > 0) out += "\n";
      out += "  " + row.label + "\n";
      if (!row.text.empty()) {
        out += kNextLineIndent;
        append_indented(out, row.text, kNextLineIndent);
        out += "\n";
      }
      continue;
    }
    out += "  " + row.label;
    if (!row.text.empty()) {
      out += std::string(width - row.label.size() + 2, ' ');
      append_indented(out, row.text, std::string(width + 4, ' '));
    }
    out += "\n";
  }
}

}  // namespace

std::string command_path(const std::vector<const CommandDef*>& chain, std::string_view bin_name) {
  std::string path(bin_name);
  for (size_t i = 1; i < chain.size(); ++i) path += " " + chain[i]->name;
  return path;
}

std::string arg_display(const ArgDef& a) {
  if (is_positional(a)) return arg_label(a);
  std::string label = "--" + a.long_name;
  if (a.kind == ArgKind::Value) label += " <" + a.value_name + ">";
  return label;
}

std::string usage_line(const std::vector<const CommandDef*>& chain, std::string_view bin_name) {
  const CommandDef& c = *chain.back();
  std::string usage = command_path(chain, bin_name) + " [OPTIONS]";
  for (const auto& a : c.args)
    if (!is_positional(a) && a.required && a.required_unless.empty()) usage += " " + arg_display(a);
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::Positional)
      usage += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    if (a.kind == ArgKind::Positionals)
      usage += a.required ? " <" + a.value_name + ">..." : " [" + a.value_name + "]...";
  }
  if (!c.subcommands.empty()) usage += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(const std::vector<const CommandDef*>& chain, std::string_view bin_name,
                        HelpForm form, const EnvLookup& env) {
  const CommandDef& command = *chain.back();
  const bool long_exists = has_long_help(chain);
  if (!long_exists) form = HelpForm::Short;  // both forms are the same page then

  std::string out;
  const std::string& about =
      form == HelpForm::Long && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(chain, bin_name) + "\n";

  std::vector<Row> commands;
  for (const auto& s : command.subcommands) commands.push_back({s.name, s.about});
  if (!command.subcommands.empty())
    commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
  append_section(out, "Commands", commands, false);

  const bool next_line = form == HelpForm::Long;
  std::vector<Row> positionals;
  for (const auto& a : command.args)
    if (is_positional(a)) positionals.push_back({arg_label(a), row_text(a, form, env), &a});
  append_section(out, "Arguments", positionals, next_line);

  std::vector<Row> options;
  for (const ArgDef* a : listed_options(chain)) {
    const std::string prefix = a->short_name ? std::string("-") + a->short_name + ", " : std::string("    ");
    options.push_back({prefix + arg_label(*a), row_text(*a, form, env), a});
  }
  std::string help_text = "Print help";
  if (long_exists)
    help_text += form == HelpForm::Long ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_text});
  if (!command.version.empty()) options.push_back({"-V, --version", "Print version"});
  append_section(out, "Options", options, next_line);
  return out;
}

}  // namespace common::cli

/*
 * Turns an argument list into a Matches tree by walking a tree of CommandSpec, or into a ParseExit
 * holding a status and the text to print. parse() builds a Parser, whose walk() reads the
 * arguments left to right and opens one Level per subcommand, and whose finish() then checks what
 * can only be judged at the end: required words, conflicts and a missing subcommand. The levels
 * share storage with the result, since each points at the Matches it fills. Help, usage and error
 * texts are built from the same CommandSpec chain, so they follow the grammar.
 */
#include "quarry/cli/args.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quarry::cli {
namespace {

// ---- texts ----

std::string arg_label(const ArgSpec& a) {
  // Label for the help listing, where the shape shows how the argument is used: `--limit <LIMIT>`
  // needs a value, `--http [<ADDR>]` may go without one, `--verbose...` may be repeated.
  if (a.kind == ArgKind::Positionals) return "<" + a.value_name + ">...";
  std::string label = "--" + a.long_name;
  if (a.kind == ArgKind::Value) label += " <" + a.value_name + ">";
  if (a.kind == ArgKind::OptionalValue) label += " [<" + a.value_name + ">]";
  if (a.kind == ArgKind::Count) label += "...";
  return label;
}

// How an argument is named in error messages.
std::string arg_display(const ArgSpec& a) {
  if (a.kind == ArgKind::Positionals) return "<" + a.value_name + ">...";
  std::string label = "--" + a.long_name;
  // Only a mandatory value is shown here; optional values and repeats are left out, unlike in
  // arg_label.
  if (a.kind == ArgKind::Value) label += " <" + a.value_name + ">";
  return label;
}

// Starts from bin_name instead of the root's own name, so messages show the program as it was
// called; the loop therefore begins at 1.
std::string command_path(const std::vector<const CommandSpec*>& chain, std::string_view bin_name) {
  std::string path(bin_name);
  for (size_t i = 1; i < chain.size(); ++i) path += " " + chain[i]->name;
  return path;
}

// Returns the first positional argument, or null when the command takes none. A command can have
// only one that works, because walk() puts every bare word into this one.
const ArgSpec* positional_of(const CommandSpec& c) {
  for (const auto& a : c.args)
    if (a.kind == ArgKind::Positionals) return &a;
  return nullptr;
}

// Describes the last command of the chain, which must not be empty. Angle brackets mark what is
// required and square ones what may be left out, as in `quarry search [OPTIONS] <QUERY>...`.
std::string usage_line(const std::vector<const CommandSpec*>& chain, std::string_view bin_name) {
  const CommandSpec& c = *chain.back();
  std::string usage = command_path(chain, bin_name) + " [OPTIONS]";
  if (const ArgSpec* p = positional_of(c))
    usage += p->required ? " <" + p->value_name + ">..." : " [" + p->value_name + "]...";
  if (!c.subcommands.empty()) usage += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the table. Swapped letters cost two: "scna" to "scan" gives 2.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Before this step row[j] still belongs to the previous letter of a and row[j - 1] already
      // to the current one. diag keeps the old row[j - 1], which the line below would otherwise
      // have overwritten.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Picks a suggestion for a mistyped word, or none when nothing is near enough; on a tie the
// earlier candidate stays.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // One more than the allowed distance, since the test below is strict. "serch" has 5 letters, so
  // 5 / 3 = 1 is raised to 2 edits and "search" at distance 1 passes; a word of 12 letters may
  // differ by 4.
  size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const auto& c : candidates) {
    const size_t d = edit_distance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

// Builds the common form of a usage error: message, optional tip, usage line of the innermost
// command, pointer to --help. The status is 2 and the text goes in the error field, leaving the
// output field empty.
ParseExit error_exit(const std::vector<const CommandSpec*>& chain, std::string_view bin_name,
                     std::string_view message, std::string_view tip = {}) {
  std::string err = "error: " + std::string(message) + "\n\n";
  if (!tip.empty()) err += "  tip: " + std::string(tip) + "\n\n";
  err += "Usage: " + usage_line(chain, bin_name) + "\n\nFor more information, try '--help'.\n";
  return ParseExit{2, "", err};
}

// ---- parsing ----

struct Level {
  // One command on the path from the root to the innermost subcommand. Both pointers are borrowed:
  // spec from the grammar and matches from the result tree, so both must outlive the walk.
  const CommandSpec* spec;
  Matches* matches;
  std::vector<std::string> given;  // ids in the order first given
  size_t tokens = 0;               // arguments seen after this command's name
};

// An option together with the level that declares it, which for a global option may lie above the
// command being read. A null spec means no such option.
struct Found {
  const ArgSpec* spec = nullptr;
  size_t level = 0;  // where its value is stored
};

// Holds the state of a single parse. It keeps a reference to args, and the first level points at
// its own result_, so it must be neither copied nor moved, and run() may be called once only
// because it moves the result out.
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args) : args_(args) {
    // An empty list falls back to the root's name, and walk() starts at index 1, so it then reads
    // nothing. Only the part after the last slash is kept: `/usr/bin/quarry` becomes `quarry`.
    std::string_view program = args.empty() ? std::string_view(root.name) : std::string_view(args[0]);
    auto slash = program.rfind('/');
    bin_ = std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
    levels_.push_back(Level{&root, &result_, {}, 0});
  }

  // The first exit wins, so finish() is reached only when every argument was understood.
  std::variant<Matches, ParseExit> run() {
    if (auto exit = walk()) return std::move(*exit);
    if (auto exit = finish()) return std::move(*exit);
    return std::move(result_);
  }

 private:
  std::vector<const CommandSpec*> chain() const {
    std::vector<const CommandSpec*> out;
    for (const auto& l : levels_) out.push_back(l.spec);
    return out;
  }
  ParseExit fail(std::string_view message, std::string_view tip = {}) const {
    return error_exit(chain(), bin_, message, tip);
  }
  ParseExit help() const { return ParseExit{0, render_help(*levels_.back().spec, chain(), bin_), ""}; }

  // Searches from the innermost command outwards. Options of an outer command count only when they
  // are global, and the level returned is the declaring one, so a global option typed after a
  // subcommand is still stored with the outer command.
  Found find_long(std::string_view name) const {
    for (size_t l = levels_.size(); l-- > 0;)
      for (const auto& a : levels_[l].spec->args)
        if (a.kind != ArgKind::Positionals && a.long_name == name && (l + 1 == levels_.size() || a.global))
          return {&a, l};
    return {};
  }
  Found find_short(char c) const {
    for (size_t l = levels_.size(); l-- > 0;)
      for (const auto& a : levels_[l].spec->args)
        if (a.short_name == c && (l + 1 == levels_.size() || a.global)) return {&a, l};
    return {};
  }
  // Uses the same visibility rule as find_long, so a tip never suggests an option that would be
  // refused at this point.
  std::vector<std::string> long_names() const {
    std::vector<std::string> out;
    for (size_t l = 0; l < levels_.size(); ++l)
      for (const auto& a : levels_[l].spec->args)
        if (!a.long_name.empty() && (l + 1 == levels_.size() || a.global)) out.push_back(a.long_name);
    return out;
  }

  // Refuses text that is not a whole number fitting 32 bits; other value types pass unchecked.
  // 4294967295 is accepted and 4294967296 is not.
  std::optional<ParseExit> check_value(const ArgSpec& a, const std::string& value) const {
    if (a.value_type != ValueType::U32) return std::nullopt;
    std::string why;
    if (value.empty()) {
      why = "cannot parse integer from empty string";
    } else if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The digits are checked first because from_chars stops at the first character it cannot use
      // and would read "12x" as 12. This also refuses signs.
      why = "invalid digit found in string";
    } else {
      uint64_t parsed = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // Parsing into 64 bits leaves room to detect values just above the 32-bit range; ec reports
      // those too long even for 64 bits.
      if (ec != std::errc() || parsed > std::numeric_limits<uint32_t>::max())
        why = "number too large to fit in target type";
    }
    if (why.empty()) return std::nullopt;
    return fail("invalid value '" + value + "' for '" + arg_display(a) + "': " + why);
  }

  // Applies one option; `attached` is the text after "=" when there was one.
  std::optional<ParseExit> apply(const Found& found, std::optional<std::string> attached, size_t& i) {
    const ArgSpec& a = *found.spec;
    Level& level = levels_[found.level];
    Matches& m = *level.matches;
    // Flags and values may be given once, only counts may repeat. The id enters `given` on first
    // sight alone, so finish() compares each pair of arguments once.
    const bool seen = m.counts.contains(a.id) || m.values.contains(a.id);
    if (seen && a.kind != ArgKind::Count)
      return fail("the argument '" + arg_display(a) + "' cannot be used multiple times");
    if (!seen) level.given.push_back(a.id);
    switch (a.kind) {
      case ArgKind::Flag:
      case ArgKind::Count: {
        if (attached)
          return fail("unexpected value '" + *attached + "' for '--" + a.long_name +
                      "' found; no more were expected");
        uint32_t& n = m.counts[a.id];
        // Stops at 255, so further repeats change nothing and the count still fits one byte.
        if (n < 255) ++n;
        return std::nullopt;
      }
      case ArgKind::Value: {
        std::string value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args_.size() && (!args_[i + 1].starts_with('-') || args_[i + 1] == "-")) {
          // Advancing i, which belongs to walk(), makes the loop skip the argument used as the
          // value.
          value = args_[++i];
        } else {
          return fail("a value is required for '" + arg_display(a) + "' but none was supplied");
        }
        if (auto bad = check_value(a, value)) return bad;
        m.values[a.id] = {value};
        return std::nullopt;
      }
      case ArgKind::OptionalValue: {
        // Without a usable value the spec's own substitute is stored, so the option is recorded as
        // given either way.
        std::string value = a.missing_value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args_.size() && !args_[i + 1].starts_with('-')) {
          value = args_[++i];
        }
        m.values[a.id] = {value};
        return std::nullopt;
      }
      case ArgKind::Positionals:
        break;
    }
    return std::nullopt;
  }

  // Handles `help` followed by a path: `quarry help service install` descends two levels and
  // prints the help of install, while bare `quarry help` prints the root's. An unknown word fails
  // with the usage of the level reached so far.
  std::optional<ParseExit> help_subcommand(size_t i) {
    std::vector<const CommandSpec*> path = chain();
    for (++i; i < args_.size(); ++i) {
      const CommandSpec* next = nullptr;
      for (const auto& s : path.back()->subcommands)
        if (s.name == args_[i]) next = &s;
      if (next == nullptr) return error_exit(path, bin_, "unrecognized subcommand '" + args_[i] + "'");
      path.push_back(next);
    }
    return ParseExit{0, render_help(*path.back(), path, bin_), ""};
  }

  // Classifies each argument in a fixed order: the "--" marker, long options, short options,
  // subcommand, positional word. Nothing returned means the arguments were read through. Help and
  // version end the walk where they stand, ahead of errors further right.
  std::optional<ParseExit> walk() {
    bool only_positional = false;
    for (size_t i = 1; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      Level& level = levels_.back();
      ++level.tokens;
      if (!only_positional && tok == "--") {
        // From here on dashes and subcommand names lose their meaning, so later arguments can only
        // be positional words.
        only_positional = true;
        continue;
      }
      if (!only_positional && tok.starts_with("--")) {
        std::string name = tok.substr(2);
        std::optional<std::string> attached;
        // Splits at the first "=", so a value may contain more of them: `--config=a=b` gives
        // "a=b". An empty text after it still counts as attached.
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        if (name == "help") return help();
        if (name == "version" && !level.spec->version.empty()) return version();
        Found found = find_long(name);
        if (found.spec == nullptr) {
          auto tip = closest(name, long_names());
          return fail("unexpected argument '" + tok + "' found",
                      tip ? "a similar argument exists: '--" + *tip + "'" : std::string());
        }
        if (auto exit = apply(found, attached, i)) return exit;
        continue;
      }
      // A lone "-" is too short to be an option and falls through to be read as a word.
      if (!only_positional && tok.size() > 1 && tok[0] == '-') {
        // Letters can share one dash, so `-vv` applies the same option twice.
        for (size_t k = 1; k < tok.size(); ++k) {
          const char c = tok[k];
          if (c == 'h') return help();
          if (c == 'V' && !level.spec->version.empty()) return version();
          Found found = find_short(c);
          if (found.spec == nullptr) return fail("unexpected argument '-" + std::string(1, c) + "' found");
          std::optional<std::string> attached;
          if (found.spec->kind == ArgKind::Value && k + 1 < tok.size()) {
            // A value option takes the rest of the argument as its value, and moving k to the end
            // stops those characters from being read as further letters.
            attached = tok.substr(k + 1);
            k = tok.size();
          }
          if (auto exit = apply(found, attached, i)) return exit;
        }
        continue;
      }
      if (!only_positional && !level.spec->subcommands.empty() && level.matches->subcommand.empty()) {
        if (tok == "help") return help_subcommand(i);
        const CommandSpec* sub = nullptr;
        std::vector<std::string> names;
        for (const auto& s : level.spec->subcommands) {
          names.push_back(s.name);
          if (s.name == tok) sub = &s;
        }
        if (sub == nullptr) {
          auto tip = closest(tok, names);
          return fail("unrecognized subcommand '" + tok + "'",
                      tip ? "a similar subcommand exists: '" + *tip + "'" : std::string());
        }
        level.matches->subcommand = sub->name;
        level.matches->sub = std::make_unique<Matches>();
        // `level` refers to an element of levels_, which this call may move, so it must not be
        // used afterwards. The new Matches lives on the heap and keeps its address.
        levels_.push_back(Level{sub, level.matches->sub.get(), {}, 0});
        continue;
      }
      const ArgSpec* positional = positional_of(*level.spec);
      if (positional == nullptr) return fail("unexpected argument '" + tok + "' found");
      if (!level.matches->values.contains(positional->id)) level.given.push_back(positional->id);
      // Words collect in the order typed, and options may stand between them.
      level.matches->values[positional->id].push_back(tok);
    }
    return std::nullopt;
  }

  ParseExit version() const {
    const CommandSpec& c = *levels_.back().spec;
    return ParseExit{0, c.name + " " + c.version + "\n", ""};
  }

  // Checks the levels from the outermost in, then whether the innermost still needs a subcommand.
  // Errors show the usage of the innermost command, whichever level caused them.
  std::optional<ParseExit> finish() {
    for (const auto& level : levels_) {
      for (const auto& a : level.spec->args) {
        if (a.kind == ArgKind::Positionals && a.required && !level.matches->values.contains(a.id))
          return fail("the following required arguments were not provided:\n  " + arg_display(a));
      }
      for (size_t x = 0; x < level.given.size(); ++x) {
        for (size_t y = x + 1; y < level.given.size(); ++y) {
          const ArgSpec* first = nullptr;
          const ArgSpec* second = nullptr;
          for (const auto& a : level.spec->args) {
            if (a.id == level.given[x]) first = &a;
            if (a.id == level.given[y]) second = &a;
          }
          if (first == nullptr || second == nullptr) continue;
          // A conflict holds when either side lists the other, so the grammar needs to state it
          // once only. The message names the later argument first.
          auto lists = [](const ArgSpec* a, const ArgSpec* b) {
            return std::find(a->conflicts_with.begin(), a->conflicts_with.end(), b->id) !=
                   a->conflicts_with.end();
          };
          if (lists(first, second) || lists(second, first))
            return fail("the argument '" + arg_display(*second) + "' cannot be used with '" +
                        arg_display(*first) + "'");
        }
      }
    }
    const Level& last = levels_.back();
    if (last.spec->subcommand_required && last.matches->subcommand.empty()) {
      // A command typed with nothing after it may answer with its full help, but still as an error
      // with status 2. Any argument after its name, even an option, leads to the message below
      // instead.
      if (last.tokens == 0 && last.spec->help_when_bare)
        return ParseExit{2, "", render_help(*last.spec, chain(), bin_)};
      std::string names;
      for (const auto& s : last.spec->subcommands) names += (names.empty() ? "" : ", ") + s.name;
      return fail("'" + command_path(chain(), bin_) +
                  "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::string bin_;
  Matches result_;
  std::vector<Level> levels_;
};

}  // namespace

bool Matches::flag(std::string_view id) const { return count(id) > 0; }

uint32_t Matches::count(std::string_view id) const {
  auto it = counts.find(std::string(id));
  return it == counts.end() ? 0 : it->second;
}

// Gives the first stored value; all() is the one to use where several words may have been given.
std::optional<std::string> Matches::value(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The pointer is null when the argument was absent, and otherwise refers into this Matches, so it
// must not outlive it.
const std::vector<std::string>* Matches::all(std::string_view id) const {
  auto it = values.find(std::string(id));
  return it == values.end() ? nullptr : &it->second;
}

std::variant<Matches, ParseExit> parse(const CommandSpec& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

std::string render_help(const CommandSpec& command, const std::vector<const CommandSpec*>& ancestors,
                        std::string_view bin_name) {
  std::vector<const CommandSpec*> chain = ancestors;
  // Accepts a chain with or without the command itself at its end, since the usage line reads the
  // last entry.
  if (chain.empty() || chain.back() != &command) chain.push_back(&command);
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += "Usage: " + usage_line(chain, bin_name) + "\n";

  auto section = [&](const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    size_t width = 0;
    // The widest label sets the column, and two spaces follow it: with labels of 4 and 7
    // characters, the help texts start 9 characters after the label's start.
    for (const auto& [label, help] : rows) width = std::max(width, label.size());
    out += "\n" + title + ":\n";
    for (const auto& [label, help] : rows) {
      std::string line = "  " + label;
      if (!help.empty()) line += std::string(width - label.size() + 2, ' ') + help;
      out += line + "\n";
    }
  };

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& s : command.subcommands) commands.emplace_back(s.name, s.about);
  if (!command.subcommands.empty())
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  section("Commands", commands);

  std::vector<std::pair<std::string, std::string>> positionals;
  if (const ArgSpec* p = positional_of(command)) positionals.emplace_back(arg_label(*p), p->help);
  section("Arguments", positionals);

  std::vector<std::pair<std::string, std::string>> options;
  auto option_row = [&](const ArgSpec& a) {
    // The four spaces match the width of "-v, ", so long names line up with or without a short
    // form.
    std::string label = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    options.emplace_back(label + arg_label(a), a.help);
  };
  for (const auto& a : command.args)
    if (a.kind != ArgKind::Positionals && !a.global) option_row(a);
  // Global options are gathered along the whole chain, outermost first. The command's own are in
  // there too, which is why the loop above skips them.
  for (const CommandSpec* c : chain)
    for (const auto& a : c->args)
      if (a.global) option_row(a);
  options.emplace_back("-h, --help", "Print help");
  if (!command.version.empty()) options.emplace_back("-V, --version", "Print version");
  section("Options", options);
  return out;
}

ParseExit usage_error(const CommandSpec& root, std::string_view bin_name, std::string_view message) {
  return error_exit({&root}, bin_name, message);
}

}  // namespace quarry::cli

#include "common/cli/parse.h"

#include <algorithm>
#include <cstdlib>

#include "common/cli/help.h"
#include "common/cli/values.h"
#include "common/utf8.h"

namespace common::cli {
namespace {

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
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

ParseExit error_exit(const std::vector<const CommandDef*>& chain, std::string_view bin_name,
                     std::string_view message, std::string_view tip = {}) {
  std::string err = "error: " + std::string(message) + "\n\n";
  if (!tip.empty()) err += "  tip: " + std::string(tip) + "\n\n";
  err += "Usage: " + usage_line(chain, bin_name) + "\n\nFor more information, try '--help'.\n";
  return ParseExit{2, "", err};
}

bool is_positional(const ArgDef& a) {
  return a.kind == ArgKind::Positional || a.kind == ArgKind::Positionals;
}

bool answers_to(const ArgDef& a, std::string_view name) {
  if (is_positional(a)) return false;
  if (a.long_name == name) return true;
  return std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end() ||
         std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) != a.hidden_aliases.end();
}

struct Level {
  const CommandDef* def;
  Matches* matches;
  std::vector<std::string> given;  // ids given on the line or by the environment, first-given order
  size_t tokens = 0;               // arguments seen after this command's name
};

struct Found {
  const ArgDef* def = nullptr;
  size_t level = 0;  // where its value is stored
};

class Parser {
 public:
  Parser(const CommandDef& root, const std::vector<std::string>& args, const EnvLookup& env)
      : args_(args), env_(env), bin_(bin_name_of(args, root.name)) {
    levels_.push_back(Level{&root, &result_, {}, 0});
  }

  std::variant<Matches, ParseExit> run() {
    if (auto exit = walk()) return std::move(*exit);
    for (auto& level : levels_)
      if (auto exit = fill_environment(level)) return std::move(*exit);
    for (auto& level : levels_) fill_defaults(level);
    for (size_t l = levels_.size(); l-- > 0;)
      if (auto exit = validate(l)) return std::move(*exit);
    return std::move(result_);
  }

 private:
  std::vector<const CommandDef*> chain(size_t depth) const {
    std::vector<const CommandDef*> out;
    for (size_t l = 0; l < depth; ++l) out.push_back(levels_[l].def);
    return out;
  }
  std::vector<const CommandDef*> chain() const { return chain(levels_.size()); }
  ParseExit fail(std::string_view message, std::string_view tip = {}) const {
    return error_exit(chain(), bin_, message, tip);
  }
  ParseExit help(HelpForm form) const { return ParseExit{0, render_help(chain(), bin_, form, env_), ""}; }
  ParseExit version() const {
    const CommandDef& c = *levels_.back().def;
    return ParseExit{0, c.name + " " + c.version + "\n", ""};
  }

  Found find_long(std::string_view name) const {
    for (size_t l = levels_.size(); l-- > 0;)
      for (const auto& a : levels_[l].def->args)
        if (answers_to(a, name) && (l + 1 == levels_.size() || a.global)) return {&a, l};
    return {};
  }
  Found find_short(char c) const {
    for (size_t l = levels_.size(); l-- > 0;)
      for (const auto& a : levels_[l].def->args)
        if (a.short_name == c && (l + 1 == levels_.size() || a.global)) return {&a, l};
    return {};
  }
  std::vector<std::string> long_names() const {
    std::vector<std::string> out;
    for (size_t l = 0; l < levels_.size(); ++l)
      for (const auto& a : levels_[l].def->args)
        if (!a.long_name.empty() && (l + 1 == levels_.size() || a.global)) {
          out.push_back(a.long_name);
          out.insert(out.end(), a.aliases.begin(), a.aliases.end());
        }
    return out;
  }

  // The refusal of a value, as the parser reports it; nothing when the value is accepted.
  std::optional<std::string> refusal(const ArgDef& a, const std::string& value, std::string* tip) const {
    auto refused = check_value(a, value);
    if (!refused) return std::nullopt;
    switch (refused->kind) {
      case ValueRefusal::Kind::Reason:
        return "invalid value '" + value + "' for '" + arg_display(a) + "': " + refused->reason;
      case ValueRefusal::Kind::InvalidUtf8:
        return std::string("invalid UTF-8 was detected");
      case ValueRefusal::Kind::NotPossible: {
        const auto& values = a.value_type == ValueType::Bool ? bool_values() : a.possible_values;
        std::vector<std::string> names;
        for (const auto& v : values) names.push_back(v.name);
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
        const std::string shown = utf8_lossy(value);
        if (auto similar = closest(shown, names)) *tip = "a similar value exists: '" + *similar + "'";
        return "invalid value '" + shown + "' for '" + arg_display(a) + "'\n  [possible values: " + list +
               "]";
      }
    }
    return std::nullopt;
  }

  void store(Level& level, const ArgDef& a, std::string value, ValueSource source) {
    if (!is_given(level, a.id)) level.given.push_back(a.id);
    MatchedArg& m = level.matches->args[a.id];
    m.type = a.value_type;
    m.kind = a.kind;
    m.source = source;
    if (auto index = choice_index(a, value)) m.choice = *index;
    m.values.push_back(std::move(value));
  }

  bool given_on_line(const Level& level, const ArgDef& a) const {
    auto it = level.matches->args.find(a.id);
    return it != level.matches->args.end() && it->second.source == ValueSource::CommandLine &&
           (it->second.count > 0 || !it->second.values.empty());
  }

  // Applies one option; `attached` is the text after "=" when there was one.
  std::optional<ParseExit> apply(const Found& found, std::optional<std::string> attached, size_t& i) {
    const ArgDef& a = *found.def;
    Level& level = levels_[found.level];
    if (given_on_line(level, a) && a.kind != ArgKind::Count)
      return fail("the argument '" + arg_display(a) + "' cannot be used multiple times");
    switch (a.kind) {
      case ArgKind::Flag:
      case ArgKind::Count: {
        if (attached)
          return fail("unexpected value '" + *attached + "' for '--" + a.long_name +
                      "' found; no more were expected");
        if (!is_given(level, a.id)) level.given.push_back(a.id);
        MatchedArg& m = level.matches->args[a.id];
        m.type = a.value_type;
        m.kind = a.kind;
        m.source = ValueSource::CommandLine;
        if (m.count < 255) ++m.count;
        return std::nullopt;
      }
      case ArgKind::Value: {
        std::string value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args_.size() &&
                   (a.allow_hyphen_values || !args_[i + 1].starts_with('-') || args_[i + 1] == "-")) {
          value = args_[++i];
        } else {
          return fail("a value is required for '" + arg_display(a) + "' but none was supplied");
        }
        std::string tip;
        if (auto message = refusal(a, value, &tip)) return fail(*message, tip);
        store(level, a, std::move(value), ValueSource::CommandLine);
        return std::nullopt;
      }
      case ArgKind::OptionalValue: {
        std::string value = a.missing_value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args_.size() && !args_[i + 1].starts_with('-')) {
          value = args_[++i];
        }
        store(level, a, std::move(value), ValueSource::CommandLine);
        return std::nullopt;
      }
      case ArgKind::Positional:
      case ArgKind::Positionals:
        break;
    }
    return std::nullopt;
  }

  std::optional<ParseExit> help_subcommand(size_t i) {
    std::vector<const CommandDef*> path = chain();
    for (++i; i < args_.size(); ++i) {
      const CommandDef* next = nullptr;
      for (const auto& s : path.back()->subcommands)
        if (s.name == args_[i]) next = &s;
      if (next == nullptr)
        return error_exit(path, bin_, "unrecognized subcommand '" + utf8_lossy(args_[i]) + "'");
      path.push_back(next);
    }
    return ParseExit{0, render_help(path, bin_, HelpForm::Long, env_), ""};
  }

  std::optional<ParseExit> positional_word(Level& level, const std::string& tok) {
    for (const auto& a : level.def->args) {
      if (!is_positional(a)) continue;
      auto it = level.matches->args.find(a.id);
      const bool filled = it != level.matches->args.end() && !it->second.values.empty();
      if (a.kind == ArgKind::Positional && filled) continue;
      std::string tip;
      if (auto message = refusal(a, tok, &tip)) return fail(*message, tip);
      store(level, a, tok, ValueSource::CommandLine);
      return std::nullopt;
    }
    return fail("unexpected argument '" + utf8_lossy(tok) + "' found");
  }

  std::optional<ParseExit> walk() {
    bool only_positional = false;
    for (size_t i = 1; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      Level& level = levels_.back();
      ++level.tokens;
      if (!only_positional && tok == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && tok.starts_with("--")) {
        std::string name = tok.substr(2);
        std::optional<std::string> attached;
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        if (name == "help") return help(HelpForm::Long);
        if (name == "version" && !level.def->version.empty()) return version();
        Found found = find_long(name);
        if (found.def == nullptr) {
          auto tip = closest(name, long_names());
          return fail("unexpected argument '" + utf8_lossy(tok) + "' found",
                      tip ? "a similar argument exists: '--" + *tip + "'" : std::string());
        }
        if (auto exit = apply(found, attached, i)) return exit;
        continue;
      }
      if (!only_positional && tok.size() > 1 && tok[0] == '-') {
        for (size_t k = 1; k < tok.size(); ++k) {
          const char c = tok[k];
          if (c == 'h') return help(HelpForm::Short);
          if (c == 'V' && !level.def->version.empty()) return version();
          Found found = find_short(c);
          if (found.def == nullptr)
            return fail("unexpected argument '-" + utf8_lossy(std::string(1, c)) + "' found");
          std::optional<std::string> attached;
          if (found.def->kind == ArgKind::Value && k + 1 < tok.size()) {
            attached = tok.substr(k + 1);
            k = tok.size();
          }
          if (auto exit = apply(found, attached, i)) return exit;
        }
        continue;
      }
      if (!only_positional && !level.def->subcommands.empty() && level.matches->subcommand.empty()) {
        if (tok == "help") return help_subcommand(i);
        const CommandDef* sub = nullptr;
        std::vector<std::string> names;
        for (const auto& s : level.def->subcommands) {
          names.push_back(s.name);
          if (s.name == tok) sub = &s;
        }
        if (sub == nullptr) {
          auto tip = closest(tok, names);
          return fail("unrecognized subcommand '" + utf8_lossy(tok) + "'",
                      tip ? "a similar subcommand exists: '" + *tip + "'" : std::string());
        }
        level.matches->subcommand = sub->name;
        level.matches->sub = std::make_unique<Matches>();
        levels_.push_back(Level{sub, level.matches->sub.get(), {}, 0});
        continue;
      }
      if (auto exit = positional_word(level, tok)) return exit;
    }
    return std::nullopt;
  }

  // An environment variable stands in for an option that the line did not give; it counts as
  // given. A variable that is set but empty counts as unset.
  std::optional<ParseExit> fill_environment(Level& level) {
    for (const auto& a : level.def->args) {
      if (a.env.empty() || a.kind != ArgKind::Value || given_on_line(level, a)) continue;
      auto value = env_(a.env);
      if (!value || value->empty()) continue;
      std::string tip;
      if (auto message = refusal(a, *value, &tip)) return fail(*message, tip);
      store(level, a, std::move(*value), ValueSource::Environment);
    }
    return std::nullopt;
  }

  // Every declared argument gets an entry, so that readers can tell a field the definition
  // lacks from one that was simply not given; defaults fill the ones that have them.
  void fill_defaults(Level& level) {
    for (const auto& a : level.def->args) {
      auto [it, inserted] = level.matches->args.try_emplace(a.id);
      MatchedArg& m = it->second;
      if (inserted) {
        m.type = a.value_type;
        m.kind = a.kind;
        m.source = ValueSource::Default;
      }
      if (m.values.empty() && m.count == 0 && a.default_text && a.kind != ArgKind::Flag) {
        if (auto index = choice_index(a, *a.default_text)) m.choice = *index;
        m.values.push_back(*a.default_text);
      }
    }
  }

  bool is_given(const Level& level, std::string_view id) const {
    return std::find(level.given.begin(), level.given.end(), id) != level.given.end();
  }

  std::optional<ParseExit> validate(size_t depth) {
    const Level& level = levels_[depth];
    const CommandDef& def = *level.def;
    const std::vector<const CommandDef*> here = chain(depth + 1);
    if (def.subcommand_required && level.matches->subcommand.empty()) {
      if (level.tokens == 0 && def.help_when_bare)
        return ParseExit{2, "", render_help(here, bin_, HelpForm::Short, env_)};
      std::string names;
      for (const auto& s : def.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      return error_exit(here, bin_,
                        "'" + command_path(here, bin_) +
                            "' requires a subcommand but one was not provided\n  [subcommands: " + names +
                            "]");
    }
    for (size_t x = 0; x < level.given.size(); ++x) {
      for (size_t y = x + 1; y < level.given.size(); ++y) {
        const ArgDef* first = find_arg(def, level.given[x]);
        const ArgDef* second = find_arg(def, level.given[y]);
        if (first == nullptr || second == nullptr) continue;
        auto lists = [](const ArgDef* a, const ArgDef* b) {
          return std::find(a->conflicts_with.begin(), a->conflicts_with.end(), b->id) !=
                 a->conflicts_with.end();
        };
        if (lists(first, second) || lists(second, first))
          return error_exit(here, bin_,
                            "the argument '" + arg_display(*second) + "' cannot be used with '" +
                                arg_display(*first) + "'");
      }
    }
    std::string missing;
    for (const auto& a : def.args) {
      if (is_given(level, a.id)) continue;
      bool needed = a.required && std::none_of(a.required_unless.begin(), a.required_unless.end(),
                                               [&](const std::string& id) { return is_given(level, id); });
      for (const auto& id : level.given) {
        const ArgDef* other = find_arg(def, id);
        if (other != nullptr && std::find(other->requires_args.begin(), other->requires_args.end(), a.id) !=
                                    other->requires_args.end())
          needed = true;
      }
      if (needed) missing += "\n  " + arg_display(a);
    }
    if (!missing.empty())
      return error_exit(here, bin_, "the following required arguments were not provided:" + missing);
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  const EnvLookup& env_;
  std::string bin_;
  Matches result_;
  std::vector<Level> levels_;
};

}  // namespace

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

const EnvLookup& empty_env() {
  static const EnvLookup lookup = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  return lookup;
}

const MatchedArg* Matches::find(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

bool Matches::flag(std::string_view id) const { return count(id) > 0; }

uint32_t Matches::count(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m == nullptr ? 0 : m->count;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const MatchedArg* m = find(id);
  if (m == nullptr || m->values.empty()) return std::nullopt;
  return m->values.front();
}

const std::vector<std::string>* Matches::all(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m == nullptr ? nullptr : &m->values;
}

std::variant<Matches, ParseExit> parse(const CommandDef& root, const std::vector<std::string>& args,
                                       const EnvLookup& env) {
  return Parser(root, args, env).run();
}

std::string bin_name_of(const std::vector<std::string>& args, std::string_view fallback) {
  std::string_view program = args.empty() ? fallback : std::string_view(args[0]);
  auto slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

ParseExit usage_error(const CommandDef& root, std::string_view bin_name, std::string_view message) {
  return error_exit({&root}, bin_name, message);
}

}  // namespace common::cli

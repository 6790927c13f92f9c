#include "quarry/service/unit_file.h"

#include <cstdio>

#include "common/utf8.h"
#include "quarry/core/text.h"

namespace quarry::service {
namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the first "Key=" line of a unit text.
std::optional<std::string_view> unit_setting(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(start, end - start));
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return line.substr(key.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string unit_name(std::string_view label) { return std::string(label) + ".service"; }

std::string exec_word(std::string_view word) {
  std::string out = "\"";
  for (size_t i = 0; i < word.size();) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) {
      const size_t len = common::utf8_sequence_length(word, i);
      if (len == 0) {
        append_hex_byte(out, c);
        ++i;
      } else {
        out.append(word.substr(i, len));
        i += len;
      }
      continue;
    }
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%' || c == '$') {
      out.append(2, static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F || c == ';') {
      append_hex_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

Result<std::string> unit_value(std::string_view value) {
  if (!common::is_valid_utf8(value))
    return common::fail(
        Error("\"" + common::utf8_lossy(value) + "\" is not valid UTF-8, which a systemd unit cannot hold"));
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return common::fail(Error("\"" + std::string(value) +
                                "\" holds a control character, which a systemd unit line cannot hold"));
    if (ch == '%') out += '%';
    out += ch;
  }
  return out;
}

Result<std::string> build_unit(std::string_view label, const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& config_path,
                               const std::vector<std::string>& agent_args,
                               const std::filesystem::path& log_path,
                               const std::optional<std::filesystem::path>& data_home) {
  std::vector<std::string> args = {executable.string()};
  if (config_path) {
    args.push_back("--config");
    args.push_back(config_path->string());
  }
  args.push_back("-v");
  args.insert(args.end(), agent_args.begin(), agent_args.end());

  std::string what = "quarry";
  for (const auto& a : agent_args) what += " " + a;
  const std::string description = TRY(unit_value(what + " (" + std::string(label) + ")"));
  const std::string log = TRY(unit_value(log_path.string()));
  std::string exec;
  for (const auto& a : args) exec += (exec.empty() ? "" : " ") + exec_word(a);
  std::string environment;
  if (data_home) {
    // Environment= takes C escapes inside double quotes and expands specifiers, not variables.
    std::string value;
    for (char c : TRY(unit_value("XDG_DATA_HOME=" + data_home->string()))) {
      if (c == '\\' || c == '"') value += '\\';
      value += c;
    }
    environment = "Environment=\"" + value + "\"\n";
  }

  // Restarted 10 s after it ends, as long as it is enabled; background priority for CPU and
  // disk, so that indexing never competes with what the user is doing.
  return "[Unit]\n"
         "Description=" +
         description +
         "\n"
         "\n"
         "[Service]\n" +
         environment +
         "ExecStart=" +
         exec +
         "\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "Nice=10\n"
         "IOSchedulingClass=best-effort\n"
         "IOSchedulingPriority=7\n"
         "StandardOutput=append:" +
         log +
         "\n"
         "StandardError=append:" +
         log +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::vector<std::string>> split_exec_words(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) return words;
    std::string word;
    char quote = 0;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c) {
        word += c;
        ++i;
      } else if (c == '\\' && i + 1 < value.size()) {
        const char e = value[++i];
        int hi = 0, lo = 0;
        if (e == 'x' && i + 2 < value.size() && (hi = hex_digit(value[i + 1])) >= 0 &&
            (lo = hex_digit(value[i + 2])) >= 0) {
          word += static_cast<char>(hi * 16 + lo);
          i += 2;
        } else if (e == 'n') {
          word += '\n';
        } else if (e == 't') {
          word += '\t';
        } else {
          word += e;
        }
      } else {
        word += c;
      }
    }
    if (quote != 0) return std::nullopt;
    words.push_back(std::move(word));
  }
}

std::optional<std::string> http_addr_in_unit(std::string_view unit_text) {
  auto exec = unit_setting(unit_text, "ExecStart");
  if (!exec) return std::nullopt;
  auto words = split_exec_words(*exec);
  if (!words) return std::nullopt;
  for (size_t i = 0; i + 1 < words->size(); ++i) {
    if ((*words)[i] == "--http") return std::string(text::trim((*words)[i + 1]));
  }
  return std::nullopt;
}

}  // namespace quarry::service

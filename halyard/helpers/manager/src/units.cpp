/*
 * Answers what a user's systemd units say about an engine, in steps that build on each other: an
 * engine name gives a label, the label gives a file path, and the file's text gives the program it
 * runs. The functions share no state, and only readUnit touches the disk. An absent result means
 * that the unit or its program could not be determined, not that an error was raised.
 */
#include "units.h"

#include "common/read_file.h"
#include "quarry/service/unit_file.h"

namespace halyard::units {

std::string serveLabel(std::string_view engine) { return "com." + std::string(engine) + ".serve"; }

// Any name other than quarry gets courier's label; an unknown engine is not reported.
std::string indexerLabel(std::string_view engine) {
  return engine == "quarry" ? std::string(quarry::service::kWatchLabel) : "com.courier.etl";
}

std::filesystem::path unitFile(const AppPaths& paths, std::string_view label) {
  return paths.configHome / "systemd" / "user" / quarry::service::unit_name(label);
}

std::optional<std::string> readUnit(const AppPaths& paths, std::string_view label) {
  auto text = common::read_whole_file(unitFile(paths, label));
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// The first ExecStart= line decides: if it cannot be split into words the result is empty, and
// later lines are not tried. ExecStart=-"/opt/q/quarry" "watch" gives /opt/q/quarry.
std::optional<std::filesystem::path> execStartProgram(std::string_view unitText) {
  constexpr std::string_view key = "ExecStart=";
  while (!unitText.empty()) {
    const size_t end = std::min(unitText.find('\n'), unitText.size());
    std::string_view line = unitText.substr(0, end);
    unitText.remove_prefix(std::min(end + 1, unitText.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key includes the equals sign, so ExecStartPre= and ExecStartPost= lines are passed over.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    // systemd's prefixes before the program ("-" ignore failure, "@", ":", "+", "!").
    while (!line.empty() && std::string_view("-@:+!").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
    auto words = quarry::service::split_exec_words(line);
    if (!words || words->empty() || words->front().empty()) return std::nullopt;
    return std::filesystem::path(words->front());
  }
  return std::nullopt;
}

}  // namespace halyard::units

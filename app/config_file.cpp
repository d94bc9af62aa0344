#include "app/config_file.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "app/settings_catalog.h"
#include "app/text.h"
#include "common/env.h"
#include "common/log.h"
#include "common/text.h"

namespace kelvarin::app::config_file {
namespace {

// The value after "key:" (already trimmed at its start).
std::string parse_value(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    std::string out;
    for (size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '\\') {
        // A backslash makes the next character literal, whatever it is.
        if (i + 1 < rest.size()) out.push_back(rest[++i]);
        continue;
      }
      if (c == '"') return out;  // whatever follows the closing quote is ignored
      out.push_back(c);
    }
    return out;  // no closing quote: the value runs to the end of the line
  }
  const size_t comment = rest.find(" #");
  if (comment != std::string_view::npos) rest = rest.substr(0, comment);
  return std::string(trim_ws(rest));
}

// Far above what `config export` writes for every setting of the catalog.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

std::optional<std::string> non_empty_text(const char* var) {
  std::optional<std::string> v = common::env::text(var);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<std::vector<Entry>, std::string> parse(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte order mark; kept, it would become part
  // of the first key, which then matches no setting while its warning looks like the right name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Entry> entries;
  std::vector<std::pair<size_t, std::string>> sections;  // (indentation, name)
  size_t line_no = 0;
  size_t pos = 0;
  // An entry's key repeats the names of every open section, so the keys are not bounded by the
  // size of the file: one long section name over many short lines would multiply it.
  size_t key_bytes = 0;
  while (pos < text.size()) {
    ++line_no;
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const size_t indent = leading_ws_bytes(line);
    const std::string_view trimmed = trim_ws(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("line {}: expected `key: value`, got {}", line_no,
                                         common::quote_for_terminal(trimmed)));
    }
    const std::string_view key = trim_ws(trimmed.substr(0, colon));
    if (key.empty()) return std::unexpected(fmt::format("line {}: empty key", line_no));

    while (!sections.empty() && sections.back().first >= indent) sections.pop_back();
    const std::string_view rest = trim_start_ws(trimmed.substr(colon + 1));
    if (rest.empty() || rest.front() == '#') {
      sections.emplace_back(indent, std::string(key));
      continue;
    }
    std::string full;
    for (const auto& [_, name] : sections) full += name + ".";
    full += key;
    key_bytes += full.size();
    if (key_bytes > kMaxConfigBytes) {
      return std::unexpected(fmt::format(
          "line {}: the keys of the file add up to more than {} bytes", line_no, kMaxConfigBytes));
    }
    entries.push_back(Entry{std::move(full), parse_value(rest)});
  }
  return entries;
}

ConfigPlan plan(const std::vector<Entry>& entries) {
  ConfigPlan p;
  for (const Entry& e : entries) {
    const catalog::Setting* s = catalog::find(e.key);
    if (s == nullptr) {
      p.not_in_catalog.push_back(e.key);
      continue;
    }
    if (!s->env) {
      p.serve_flag_only.push_back(e.key);
      continue;
    }
    std::string value;
    if (s->kind.tag == catalog::Kind::Tag::Flag) {
      // Off: skipped, and an earlier line of the same key stays applied.
      if (e.value.empty() || e.value == "0" || e.value == "false") continue;
      value = "true";
    } else {
      if (e.value.empty() || e.value == s->default_) continue;
      value = e.value;
    }
    const std::string var(*s->env);
    const char* current = std::getenv(var.c_str());
    if (current != nullptr && *current != '\0') {
      p.already_set.push_back(e.key);
      continue;
    }
    p.apply.push_back({e.key, var, std::move(value)});
  }
  return p;
}

std::string searched_path() {
  std::string dir;
  if (auto xdg = non_empty_text("XDG_CONFIG_HOME")) {
    dir = *xdg;
  } else if (auto home = non_empty_text("HOME")) {
    dir = *home + "/.config";
  } else {
    dir = ".config";
  }
  return dir + "/kelvarin/config.yaml";
}

std::expected<std::string, std::string> load_and_apply(const std::optional<std::string>& named) {
  std::string path;
  bool is_named = true;
  if (named) {
    path = *named;
  } else if (auto env_path = non_empty_text("KELVARIN_CONFIG")) {
    path = *env_path;
  } else {
    path = searched_path();
    is_named = false;
  }

  // The path comes from the command line or the environment: every line that names it shows it
  // escaped, so that a control character in it cannot reach the terminal.
  const std::string shown = common::escape_for_terminal(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (!is_named) {
      return fmt::format("config: no config file found (searched: {}); using env + defaults",
                         shown);
    }
    return std::unexpected(fmt::format(
        "config file {} does not exist (named via --config or KELVARIN_CONFIG). Remove the flag "
        "to use env + defaults, or point it at a real file.",
        shown));
  }

  std::string text;
  {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(
          fmt::format("cannot read config file {}: {}", shown, std::strerror(EISDIR)));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return std::unexpected(
          fmt::format("cannot read config file {}: {}", shown, std::strerror(errno)));
    }
    // Read in bounded steps: a named path may be a device or a pipe that never ends
    // (/dev/zero), and reading it whole would take the process's memory with it.
    char buf[64 * 1024];
    while (in) {
      in.read(buf, sizeof buf);
      text.append(buf, static_cast<size_t>(in.gcount()));
      if (text.size() > kMaxConfigBytes) {
        return std::unexpected(
            fmt::format("cannot read config file {}: the file is larger than {} bytes", shown,
                        kMaxConfigBytes));
      }
    }
    if (in.bad()) {
      return std::unexpected(
          fmt::format("cannot read config file {}: {}", shown, std::strerror(EIO)));
    }
  }
  if (!common::valid_utf8(text)) {
    return std::unexpected(
        fmt::format("cannot read config file {}: the file is not valid UTF-8 text", shown));
  }

  auto entries = parse(text);
  if (!entries) return std::unexpected(fmt::format("config file {}: {}", shown, entries.error()));
  const ConfigPlan p = plan(*entries);

  // The environment cannot hold a NUL; refuse the file before anything is set.
  for (const ConfigPlan::Apply& a : p.apply) {
    if (a.value.find('\0') != std::string::npos) {
      return std::unexpected(fmt::format(
          "config file {}: the value of {} contains a NUL character, which no environment "
          "variable can hold",
          shown, a.key));
    }
  }
  for (const ConfigPlan::Apply& a : p.apply) ::setenv(a.var.c_str(), a.value.c_str(), 1);
  // A key not in the catalog is whatever the file holds: printed raw, a control character in it
  // would reach the operator's terminal.
  for (const std::string& key : p.not_in_catalog) {
    common::write_stderr_line(
        fmt::format("config: warning: {} in {} is not a known setting — ignored",
                    common::escape_for_terminal(key), shown));
  }
  for (const std::string& key : p.serve_flag_only) {
    common::write_stderr_line(fmt::format(
        "config: warning: {} in {} has no env var and cannot be set from a file (it is a serve "
        "flag) — ignored",
        common::escape_for_terminal(key), shown));
  }
  std::string summary =
      fmt::format("config: loaded {} ({} setting(s) applied", shown, p.apply.size());
  if (!p.already_set.empty())
    summary += fmt::format(", {} already set by env", p.already_set.size());
  summary += ")";
  return summary;
}

}  // namespace kelvarin::app::config_file

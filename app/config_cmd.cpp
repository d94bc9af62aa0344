#include "app/config_cmd.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "app/settings_catalog.h"
#include "app/text.h"
#include "common/text.h"

namespace kelvarin::app::config_cmd {
namespace {

constexpr std::string_view kInvariant = "config command is modelled in cli::COMMANDS";
constexpr size_t kDocWidth = 74;

std::string help(std::string_view name) { return cli::required_help(name, kInvariant); }

// Greedy fill by byte length: a word joins the line while the line stays within `width` bytes.
std::vector<std::string> wrap_bytes(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view w : split_words(text)) {
    if (line.empty() || line.size() + 1 + w.size() <= width) {
      if (!line.empty()) line.push_back(' ');
      line.append(w);
    } else {
      lines.push_back(std::move(line));
      line.assign(w);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Bare when YAML and the file reader take it back unchanged as a plain value; quoted otherwise.
std::string yaml_value(std::string_view v) {
  const bool bare =
      v == "true" || v == "false" || (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
      }));
  if (bare) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The section tree of the reference: keys split at "." into nested sections, each section and
// leaf in the order of its first appearance in the catalog.
struct Node;
using NodeList = std::vector<std::pair<std::string, std::unique_ptr<Node>>>;
struct Node {
  std::variant<size_t, NodeList> v;  // a catalog index (leaf) or a section
};

void insert(NodeList& level, std::span<const std::string_view> segments, size_t index) {
  if (segments.size() == 1) {
    level.emplace_back(std::string(segments[0]), std::make_unique<Node>(Node{index}));
    return;
  }
  for (auto& [name, node] : level) {
    if (name == segments[0] && std::holds_alternative<NodeList>(node->v)) {
      insert(std::get<NodeList>(node->v), segments.subspan(1), index);
      return;
    }
  }
  level.emplace_back(std::string(segments[0]), std::make_unique<Node>(Node{NodeList{}}));
  insert(std::get<NodeList>(level.back().second->v), segments.subspan(1), index);
}

void emit(std::string& out, const NodeList& level, size_t depth) {
  const std::string indent(depth * 2, ' ');
  const auto all = catalog::settings();
  for (const auto& [name, node] : level) {
    if (const auto* sub = std::get_if<NodeList>(&node->v)) {
      out += fmt::format("\n{}{}:\n", indent, name);
      emit(out, *sub, depth + 1);
      continue;
    }
    const catalog::Setting& s = all[std::get<size_t>(node->v)];
    out += "\n";
    for (const std::string& line : wrap_bytes(s.doc, kDocWidth)) {
      out += fmt::format("{}# {}\n", indent, line);
    }
    out += fmt::format("{}# type: {}\n", indent, catalog::type_text(s.kind));
    if (s.env) out += fmt::format("{}# env: {}\n", indent, *s.env);
    if (s.serve_flag) out += fmt::format("{}# flag: kelvarin serve {}\n", indent, *s.serve_flag);
    out += fmt::format("{}# mutability: {}\n", indent, catalog::label(s.mutability));
    const catalog::Resolved r = catalog::resolve(s);
    out += fmt::format("{}{}: {}  # from: {}\n", indent, name, yaml_value(r.value),
                       catalog::label(r.source));
  }
}

void append_comment_paragraph(std::string& out, std::string_view text) {
  for (const std::string& line : wrap_bytes(text, kDocWidth)) out += "# " + line + "\n";
}

int show(std::span<const std::string> rest) {
  if (!rest.empty()) {
    if (rest[0] == "-h" || rest[0] == "--help") {
      return emit_stdout("kelvarin config show", help("config show"));
    }
    write_stderr(fmt::format("kelvarin config show: unknown argument '{}'\n\n{}\n",
                             common::escape_for_terminal(rest[0]), help("config show")));
    return 2;
  }
  return emit_stdout("kelvarin config show", render_show());
}

int export_reference(std::span<const std::string> rest) {
  std::optional<std::string> out_path;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "-h" || a == "--help") {
      return emit_stdout("kelvarin config export", help("config export"));
    }
    if (a == "--out") {
      if (i + 1 >= rest.size()) {
        write_stderr(fmt::format("kelvarin config export: --out requires a value\n\n{}\n",
                                 help("config export")));
        return 2;
      }
      out_path = rest[++i];
      continue;
    }
    write_stderr(fmt::format("kelvarin config export: unknown argument '{}'\n\n{}\n",
                             common::escape_for_terminal(a), help("config export")));
    return 2;
  }
  const auto text = render_export();
  if (!text) {
    write_stderr(fmt::format("kelvarin config export: {}\n", text.error()));
    return 1;
  }
  if (!out_path) return emit_stdout("kelvarin config export", *text);
  if (std::string err = write_reference(*out_path, *text); !err.empty()) {
    write_stderr(fmt::format("kelvarin config export: cannot write {}: {}\n",
                             common::escape_for_terminal(*out_path), err));
    return 1;
  }
  write_stderr(fmt::format("configuration reference written to {}\n",
                           common::escape_for_terminal(*out_path)));
  return 0;
}

std::string errno_text(int err) { return std::strerror(err); }

// Every byte of `text` to `fd`; the error text, or empty.
std::string write_whole(int fd, std::string_view text) {
  const int err = write_all(fd, text);
  return err == 0 ? std::string() : errno_text(err);
}

// Creates every missing directory above `path`, each owner-only: the reference may later hold
// settings an operator wants kept private, and a fresh machine has no ~/.config/kelvarin yet.
std::string make_parents(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = path.substr(0, slash);
  for (size_t pos = 1; pos <= parent.size(); ++pos) {
    if (pos != parent.size() && parent[pos] != '/') continue;
    const std::string prefix = parent.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
  }
  return {};
}

}  // namespace

std::string write_reference(const std::string& path, std::string_view text) {
  if (std::string err = make_parents(path); !err.empty()) return err;
  // A regular file (or none yet) is replaced whole: the reference goes to a new file beside it,
  // which takes its place only once every byte is on disk. Written in place, a write that fails
  // part way (a full disk) would leave the old file gone and a cut-off reference in its place,
  // whose last value may read back as another number. A device or a pipe (/dev/stdout), or a
  // link, is written through as it is.
  const auto in_place = [&]() -> std::string {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_text(errno);
    std::string err = write_whole(fd, text);
    if (::close(fd) != 0 && err.empty()) err = errno_text(errno);
    return err;
  };
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return in_place();
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    // A file the operator may write in a directory that takes no new file is written in place,
    // as it always could be.
    if (exists && errno == EACCES) return in_place();
    return errno_text(errno);
  }
  // mkstemp creates the file owner-only; it gets the mode the file it replaces had, or the one a
  // new file gets.
  mode_t mode = 0;
  if (exists) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string err = write_whole(fd, text);
  if (err.empty() && ::fchmod(fd, mode) != 0) err = errno_text(errno);
  if (err.empty() && ::fsync(fd) != 0) err = errno_text(errno);
  if (::close(fd) != 0 && err.empty()) err = errno_text(errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno_text(errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

std::string render_show() {
  struct Row {
    const catalog::Setting* s;
    catalog::Resolved r;
    std::string value;  // as printed
  };
  std::vector<Row> rows;
  for (const catalog::Setting& s : catalog::settings()) {
    catalog::Resolved r = catalog::resolve(s);
    if (r.source != catalog::Source::Env) continue;
    // A value printed raw could move the cursor, retitle or clear the operator's terminal.
    std::string value = common::escape_for_terminal(r.value);
    rows.push_back({&s, std::move(r), std::move(value)});
  }
  if (rows.empty()) {
    return "all settings at default values (no KELVARIN_* overrides in this environment)\n";
  }
  size_t key_w = 7;
  size_t val_w = 5;
  for (const Row& row : rows) {
    key_w = std::max(key_w, row.s->key.size());
    val_w = std::max(val_w, row.value.size());
  }
  std::string out = fmt::format("{}  {}  {}  MUTABILITY\n", pad("SETTING", key_w),
                                pad("VALUE", val_w), pad("SOURCE", 6));
  for (const Row& row : rows) {
    out += fmt::format("{}  {}  {}  {}\n", pad(row.s->key, key_w), pad(row.value, val_w),
                       pad(catalog::label(row.r.source), 6), catalog::label(row.s->mutability));
  }
  return out;
}

std::expected<std::string, std::string> render_export() {
  // A value of the file is one line: the reader ends it at the line break, and a backslash only
  // makes the next character literal, so no spelling of a line break reads back. Written anyway,
  // the rest of the value would come back as a line of its own, read as another setting.
  for (const catalog::Setting& s : catalog::settings()) {
    const catalog::Resolved r = catalog::resolve(s);
    if (r.value.find('\n') == std::string::npos) continue;
    return std::unexpected(fmt::format(
        "the value of {} ({}) holds a line break, which a configuration file value cannot hold; "
        "nothing was written",
        s.key, s.env.value_or("")));
  }
  std::string out = fmt::format("# kelvarin configuration reference — {}\n#\n", cli::kVersion);
  append_comment_paragraph(
      out,
      "A node is configured by KELVARIN_* environment variables and `kelvarin serve` flags over "
      "the built-in defaults listed below. At run time a serve flag takes precedence over a "
      "KELVARIN_* variable, and a variable over the default; this file, handed to `kelvarin serve "
      "--config`, sits under both.");
  out += "#\n";
  append_comment_paragraph(
      out,
      "Every operational setting is listed with its type, its default and the layer its value "
      "resolved from in this process: `# from: default`, or `# from: env` when a KELVARIN_* "
      "variable is set now.");
  out += "#\n";
  append_comment_paragraph(
      out,
      "A couple of settings can also change live on a running cluster through the admin settings "
      "API (mutability \"runtime (cluster: Raft)\"); the value shown for them is only the boot "
      "default this process would start from.");

  NodeList root;
  const auto all = catalog::settings();
  for (size_t i = 0; i < all.size(); ++i) {
    std::vector<std::string_view> segments;
    std::string_view key = all[i].key;
    for (size_t start = 0;;) {
      const size_t dot = key.find('.', start);
      segments.push_back(key.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    insert(root, segments, i);
  }
  emit(out, root, 0);
  return out;
}

int run(std::span<const std::string> args) {
  if (args.empty()) {
    write_stderr(help("config") + "\n");
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "help" || sub == "--help") {
    return emit_stdout("kelvarin config", help("config"));
  }
  if (sub == "show") return show(args.subspan(1));
  if (sub == "export") return export_reference(args.subspan(1));
  write_stderr(fmt::format("kelvarin config: unknown command '{}'\n\n{}\n",
                           common::escape_for_terminal(sub), help("config")));
  return 2;
}

}  // namespace kelvarin::app::config_cmd

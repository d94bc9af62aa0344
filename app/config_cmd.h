// `kelvarin config`: `config show` lists the settings this environment overrides, `config export`
// writes the documented YAML reference of every setting, which `serve --config` reads back.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin::app::config_cmd {

// Runs `config` with the arguments after the word and returns the exit status (0 done, 1 the
// reference could not be written, 2 usage error). Output goes to the standard streams.
int run(std::span<const std::string> args);

// The table of `config show` (or its one-line notice), as printed.
std::string render_show();

// The whole configuration reference, as `config export` writes it; or, when a value holds a line
// break (which no value of the file can hold), the text saying which setting.
std::expected<std::string, std::string> render_export();

// Writes `text` to `path`, first creating missing parent directories with mode 0700. A regular
// file at `path` is replaced only once the whole text is written, so a failure leaves it as it
// was. On failure, the system's error text.
std::string write_reference(const std::string& path, std::string_view text);

}  // namespace kelvarin::app::config_cmd

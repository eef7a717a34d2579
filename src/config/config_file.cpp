/*
 * Reads the configuration file and decodes it over a record the caller supplies, in a lenient form
 * that only logs its failures and a strict form that returns them. Both strict overloads share one
 * template, so a Config and a Settings go through the same steps and the same error handling.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "config/yaml_decoder.h"
#include "log/logger.h"

namespace quellmark::config {
namespace {

template <typename Record>
Status unpack(std::string_view path, Record& out) {
  const std::string name(path);
  struct stat info;
  // Every stat failure takes this branch, so a path whose directory may not be searched also
  // counts as not found.
  if (::stat(name.c_str(), &info) != 0) {
    log::Errorf("%s file not found", path);
    return {};
  }
  auto file = ReadableFile::Open(name);
  if (!file) {
    const Error error = file.error().ToError();
    log::Errorf("Failed to open config file: %v", error);
    return std::unexpected(error);
  }
  const auto text = file->ReadAll();
  if (!text) return std::unexpected(text.error().ToError());

  const auto decoded = DecodeYAML(*text, out);
  if (!decoded) return std::unexpected(decoded.error());
  // Text that holds only comments decodes without an error but has no document.
  if (*decoded == Document::kNone) return Fail("EOF");
  return {};
}

}  // namespace

void LoadConfig(std::string_view path, Config& config, TopLevelKeys* keys) {
  const auto text = ReadWholeFile(std::string(path));
  if (!text) {
    log::Errorf("Failed to read config file: %v", text.error().ToError());
    log::Infof("Use default config");
    return;
  }
  if (const auto decoded = DecodeYAML(*text, config, keys); !decoded) {
    log::Errorf("Failed to parse config file: %v", decoded.error());
    log::Infof("Use default config");
    return;
  }
  log::Infof("Loaded config file from: %s", path);
  log::Infof("CommonConfig file loaded");
}

Status Unpack(std::string_view path, Config& out) { return unpack(path, out); }

Status Unpack(std::string_view path, Settings& out) { return unpack(path, out); }

}  // namespace quellmark::config

// The two ways the configuration file is read.
//
// LoadConfig runs once at set-up and lays the whole file over the built-in defaults;
// Unpack reads the file afresh on every call, so an edit reaches the next call
// without a restart. Both open their own handle and close it before they return, so
// any number of calls may run at once.
#ifndef QUELLMARK_CONFIG_CONFIG_FILE_H_
#define QUELLMARK_CONFIG_CONFIG_FILE_H_

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/yaml_decoder.h"

namespace quellmark::config {

// Decodes the file at `path` over `config`, which normally holds DefaultConfig().
// Never fails: a file that cannot be read or parsed is logged, followed by
// "Use default config". A syntax error leaves `config` as it was; after type errors
// it holds every value that did decode. An empty file is a success that changes
// nothing. `keys`, when given, learns which top-level keys the file gives and which
// of them were not taken (yaml_decoder.h); a file that cannot be read gives none.
void LoadConfig(std::string_view path, Config& config, TopLevelKeys* keys = nullptr);

// Decodes the file at `path` into `out`. A file that does not exist is logged and is
// a success that leaves `out` untouched. A file that cannot be opened is logged and
// returned as the error; one without any document fails with "EOF"; a syntax or type
// error is returned without logging, since the caller decides what it means. On an
// error `out` may hold part of the file's values.
Status Unpack(std::string_view path, Config& out);
Status Unpack(std::string_view path, Settings& out);

}  // namespace quellmark::config

#endif  // QUELLMARK_CONFIG_CONFIG_FILE_H_

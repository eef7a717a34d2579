// The configuration file's YAML decoded into both records from their defaults.
#include "config/yaml_decoder.h"
#include "fuzz/fuzz_check.h"

using quellmark::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quellmark::fuzz::AsText(data, size);
  quellmark::config::Config config = quellmark::config::DefaultConfig();
  const auto config_result = quellmark::config::DecodeYAML(text, config);
  quellmark::config::Settings settings;
  const auto settings_result = quellmark::config::DecodeYAML(text, settings);
  // Both readers check the whole document, so a document one refuses the other refuses too.
  Expect(config_result.has_value() == settings_result.has_value(),
         "the two readers disagree on whether the document decodes");
  if (config_result && settings_result) {
    Expect(*config_result == *settings_result, "the two readers disagree on the document count");
  } else if (!config_result && !settings_result) {
    Expect(config_result.error() == settings_result.error(),
           "the two readers report different errors");
  }
  return 0;
}

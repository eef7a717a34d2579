// The keys of the configuration file: for each record of config.h, which key fills
// which field, in what mode. One table per record, found by the record's type.
#ifndef QUELLMARK_CONFIG_CONFIG_KEYS_H_
#define QUELLMARK_CONFIG_CONFIG_KEYS_H_

#include <type_traits>

#include "config/config.h"
#include "config/yaml_fields.h"
#include "log/log_config.h"

namespace quellmark::config::yaml {

KeyTable<Root> KeysOf(std::type_identity<Root>);  // the top-level keys
KeyTable<log::Config> KeysOf(std::type_identity<log::Config>);
KeyTable<SSLConfig> KeysOf(std::type_identity<SSLConfig>);
KeyTable<TargetConfig> KeysOf(std::type_identity<TargetConfig>);
KeyTable<ModuleConfig> KeysOf(std::type_identity<ModuleConfig>);
KeyTable<TLSConfig> KeysOf(std::type_identity<TLSConfig>);
KeyTable<TCPProbe> KeysOf(std::type_identity<TCPProbe>);
KeyTable<HTTPSProbe> KeysOf(std::type_identity<HTTPSProbe>);
KeyTable<URL> KeysOf(std::type_identity<URL>);
KeyTable<UserInfo> KeysOf(std::type_identity<UserInfo>);

}  // namespace quellmark::config::yaml

#endif  // QUELLMARK_CONFIG_CONFIG_KEYS_H_

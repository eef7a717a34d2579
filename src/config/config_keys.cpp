// The tables of configuration keys, one per record of config.h.
//
// To add a key: give its record in config.h the field (with its default in
// DefaultConfig when the built-in configuration sets one), add the entry to that
// record's table below, and describe the key in docs/configuration.md. A field of a
// value type that yaml_fields.h does not list needs its decoding in yaml_decoder.cpp
// first. A key that only the per-target mode reads is a perTargetField; the classic
// mode then ignores it as it ignores unknown keys.
#include "config/config_keys.h"

#include <array>

namespace quellmark::config::yaml {
namespace {

constexpr std::array kRootKeys{
    configField<&Config::Logging>("logging"),
    configField<&Config::Address>("address"),
    configField<&Config::Port>("port"),
    configField<&Config::MetricsPath>("metrics_path"),
    configField<&Config::PerTarget>("per_target"),
    configField<&Config::WebConfigFile>("web_config_file"),
    configField<&Config::SSL>("ssl"),
    settingsField<&Settings::ScrapeUri>("scrape_uri"),
    settingsField<&Settings::Insecure>("insecure"),
};

constexpr std::array kLoggingKeys{
    field<&log::Config::Level>("level"),
    field<&log::Config::LogPath>("log_path"),
    field<&log::Config::MaxSize>("max_size"),
    field<&log::Config::MaxAge>("max_age"),
};

constexpr std::array kSSLKeys{
    field<&SSLConfig::DefaultModule>("default_module"),
    field<&SSLConfig::Targets>("targets"),
    field<&SSLConfig::Modules>("modules"),
    field<&SSLConfig::ProbeAllowedTargets>("probe_allowed_targets"),
    field<&SSLConfig::ProbeDeniedAddresses>("probe_denied_addresses"),
    perTargetField<&SSLConfig::Interval>("interval"),
};

constexpr std::array kTargetKeys{
    field<&TargetConfig::Name>("name"),
    field<&TargetConfig::URL>("url"),
    field<&TargetConfig::Module>("module"),
};

constexpr std::array kModuleKeys{
    field<&ModuleConfig::Prober>("prober"),
    field<&ModuleConfig::Timeout>("timeout"),
    field<&ModuleConfig::Target>("target"),
    field<&ModuleConfig::TLSConfig>("tls_config"),
    field<&ModuleConfig::TCP>("tcp"),
    field<&ModuleConfig::HTTPS>("https"),
    perTargetField<&ModuleConfig::PreferredIPProtocol>("preferred_ip_protocol"),
    perTargetField<&ModuleConfig::IPProtocolFallback>("ip_protocol_fallback"),
    perTargetField<&ModuleConfig::ResolveAll>("resolve_all"),
};

// The versions are read in both modes but fail no file; only the per-target mode
// uses them, and refuses there what is not a version name.
constexpr std::array kTLSKeys{
    field<&TLSConfig::CAFile>("ca_file"),
    field<&TLSConfig::CertFile>("cert_file"),
    field<&TLSConfig::KeyFile>("key_file"),
    field<&TLSConfig::ServerName>("server_name"),
    field<&TLSConfig::InsecureSkipVerify>("insecure_skip_verify"),
    field<&TLSConfig::Renegotiation>("renegotiation"),
    perTargetTextField<&TLSConfig::MinVersion>("min_version"),
    perTargetTextField<&TLSConfig::MaxVersion>("max_version"),
};

constexpr std::array kTCPKeys{field<&TCPProbe::StartTLS>("starttls")};

constexpr std::array kHTTPSKeys{field<&HTTPSProbe::ProxyURL>("proxy_url")};

constexpr std::array kURLKeys{
    field<&URL::Scheme>("scheme"),
    field<&URL::Opaque>("opaque"),
    field<&URL::User>("user"),
    field<&URL::Host>("host"),
    field<&URL::Path>("path"),
    field<&URL::RawPath>("rawpath"),
    field<&URL::OmitHost>("omithost"),
    field<&URL::ForceQuery>("forcequery"),
    field<&URL::RawQuery>("rawquery"),
    field<&URL::Fragment>("fragment"),
    field<&URL::RawFragment>("rawfragment"),
};

}  // namespace

KeyTable<Root> KeysOf(std::type_identity<Root>) { return {"Config", kRootKeys}; }

KeyTable<log::Config> KeysOf(std::type_identity<log::Config>) {
  return {"log.Config", kLoggingKeys};
}

KeyTable<SSLConfig> KeysOf(std::type_identity<SSLConfig>) { return {"SSLConfig", kSSLKeys}; }

KeyTable<TargetConfig> KeysOf(std::type_identity<TargetConfig>) {
  return {"TargetConfig", kTargetKeys};
}

KeyTable<ModuleConfig> KeysOf(std::type_identity<ModuleConfig>) {
  return {"ModuleConfig", kModuleKeys};
}

KeyTable<TLSConfig> KeysOf(std::type_identity<TLSConfig>) { return {"TLSConfig", kTLSKeys}; }

KeyTable<TCPProbe> KeysOf(std::type_identity<TCPProbe>) { return {"TCPProbe", kTCPKeys}; }

KeyTable<HTTPSProbe> KeysOf(std::type_identity<HTTPSProbe>) { return {"HTTPSProbe", kHTTPSKeys}; }

KeyTable<URL> KeysOf(std::type_identity<URL>) { return {"URL", kURLKeys}; }

// A user mapping is accepted but none of its keys is: the file cannot carry
// credentials.
KeyTable<UserInfo> KeysOf(std::type_identity<UserInfo>) { return {"UserInfo", {}}; }

}  // namespace quellmark::config::yaml

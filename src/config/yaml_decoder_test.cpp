/*
 * Feeds YAML texts to both DecodeYAML overloads and compares what comes back, the records and the
 * error messages alike, with expected strings. The describe functions and the projections flatten
 * a decoded Config into one line of text, so that a table row can state a whole section, including
 * the fields that must stay untouched. Most tests start from DefaultConfig(), which makes a value
 * that was not stored show up as its default. Accepted and rejected documents are covered first,
 * then what is kept after an error, then oversized or self-referring input, and at the end single
 * keys and the TopLevelKeys report.
 */
#include "config/yaml_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/format.h"

namespace quellmark::config {
namespace {

// Renders a record compactly, listing only what is set, so that one expected string
// pins down a whole section.
std::string describe(const URL& url) {
  // The braces are written even when no part is set, so a URL that exists but is empty reads "{}",
  // which differs from the empty text used for a URL that is absent.
  std::string out = "{";
  const auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    // A size of 1 means that only the opening brace is there, so the separating space starts with
    // the second part: "{user=present host=h}".
    if (out.size() > 1) out += ' ';
    out += Sprintf("%s=%s", key, value);
  };
  add("scheme", url.Scheme);
  add("opaque", url.Opaque);
  // Prints that a user exists and nothing of its content, since the decoder is expected to leave
  // it empty even when the document gives a username and a password.
  add("user", url.User ? "present" : "");
  add("host", url.Host);
  add("path", url.Path);
  add("rawpath", url.RawPath);
  add("omithost", url.OmitHost ? "true" : "");
  add("forcequery", url.ForceQuery ? "true" : "");
  add("rawquery", url.RawQuery);
  add("fragment", url.Fragment);
  add("rawfragment", url.RawFragment);
  return out + "}";
}

// Each part brings its own leading space, so the text can follow "[name:" directly: a module with
// a prober gives "[m: prober=tcp]", one with nothing to report gives "[m:]". A field that is
// empty, zero or at its usual value is left out, so a row cannot tell "timeout: 0" from no timeout
// at all.
std::string describe(const ModuleConfig& module) {
  std::string out;
  const auto add = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) out += Sprintf(" %s=%s", key, value);
  };
  add("prober", module.Prober);
  // The raw count of nanoseconds is printed, which shows the two readings of a timeout apart: a
  // bare 10 gives timeout=10, while 10s gives timeout=10000000000.
  add("timeout", module.Timeout.count() ? Sprintf("%d", module.Timeout.count()) : "");
  add("target", module.Target);
  add("ca_file", module.TLSConfig.CAFile);
  add("cert_file", module.TLSConfig.CertFile);
  add("key_file", module.TLSConfig.KeyFile);
  add("server_name", module.TLSConfig.ServerName);
  add("insecure_skip_verify", module.TLSConfig.InsecureSkipVerify ? "true" : "");
  add("renegotiation",
      module.TLSConfig.Renegotiation ? Sprintf("%d", module.TLSConfig.Renegotiation) : "");
  add("min_version", module.TLSConfig.MinVersion);
  add("max_version", module.TLSConfig.MaxVersion);
  add("starttls", module.TCP.StartTLS);
  // The pointer is tested before it is followed, as a module without a proxy has none. A proxy
  // that is present but empty would still appear, as "proxy_url={}".
  add("proxy_url", module.HTTPS.ProxyURL ? describe(*module.HTTPS.ProxyURL) : "");
  add("preferred_ip_protocol", module.PreferredIPProtocol);
  // Inverted compared with the other flags: a module that does not mention the fallback has it on,
  // so false is the value worth printing. Printing true instead would add text to nearly all
  // expected module strings.
  add("ip_protocol_fallback", module.IPProtocolFallback ? "" : "false");
  add("resolve_all", module.ResolveAll ? "true" : "");
  return out;
}

// Projections of a decoded Config that the tables below compare.
using Projection = std::function<std::string(const Config&)>;

const Projection kListen = [](const Config& c) {
  return Sprintf("%s|%d|%s", c.Address, c.Port, c.MetricsPath);
};
const Projection kPerTarget = [](const Config& c) { return c.PerTarget ? "on" : "off"; };
const Projection kLogging = [](const Config& c) {
  return Sprintf("%s|%s|%s|%d", c.Logging.Level, c.Logging.LogPath, c.Logging.MaxSize,
                 c.Logging.MaxAge.count());
};
// A list entry that was stored with all fields empty shows as "[,,]", while an entry that was
// dropped leaves no brackets. Null entries and entries of the wrong type are told apart this way.
const Projection kTargets = [](const Config& c) {
  std::string out;
  for (const TargetConfig& t : c.SSL.Targets) out += Sprintf("[%s,%s,%s]", t.Name, t.URL, t.Module);
  return out;
};
// The default module comes first without brackets, then the modules in the order of their names
// rather than of the document: {m: {prober: tcp}, e: ~} reads "[e:][m: prober=tcp]". Expected
// strings must follow that order.
const Projection kModules = [](const Config& c) {
  std::string out = c.SSL.DefaultModule;
  for (const auto& [name, module] : c.SSL.Modules)
    out += Sprintf("[%s:%s]", name, describe(module));
  return out;
};
// The interval is optional, and "absent" keeps a missing one apart from an interval of zero, which
// would read "0".
const Projection kInterval = [](const Config& c) {
  return c.SSL.Interval ? Sprintf("%d", c.SSL.Interval->count()) : std::string("absent");
};

// The last number is the default maximum age in nanoseconds: 7 days are 604,800 seconds, times
// 1,000,000,000. It must be changed together with the defaults, and so must the rows below that
// repeat these values in full.
constexpr std::string_view kDefaultLogging =
    "debug|/var/log/kelda-exporter/quellmark.log|10MB|604800000000000";

// Each row decodes over the defaults and compares one projection. The number rows fix how a
// spelling is read: 017 is octal and gives 1*8+7 = 15, 0b101 gives 5, but 09 has no octal reading
// and falls back to the decimal 9. Fractions are cut toward zero, so -3.9 becomes -3 and not -4,
// and a duration of 1.5 becomes 1 nanosecond.
TEST(DecodeYAMLTest, AcceptedDocuments) {
  // The merge rows check precedence as well as presence. With <<: [*c, *b], where c merges a and
  // sets its own target, the prober tcp arrives from a through c, target c beats the one in a, and
  // starttls comes from b because neither c nor a has it. A key of the mapping itself wins even
  // when it stands before the merge key.
  struct Case {
    std::string_view name;
    std::string_view yaml;
    // Refers to one of the projections above, picked for the section that the row is about;
    // differences in other sections go unnoticed by that row.
    const Projection& field;
    std::string_view want;
  } cases[] = {
      // Integers.
      {"hex", "port: 0x1F", kListen, "127.0.0.1|31|/metrics"},
      {"0o octal", "port: 0o17", kListen, "127.0.0.1|15|/metrics"},
      {"leading 0 octal", "port: 017", kListen, "127.0.0.1|15|/metrics"},
      {"binary", "port: 0b101", kListen, "127.0.0.1|5|/metrics"},
      {"underscores", "port: 1_000", kListen, "127.0.0.1|1000|/metrics"},
      {"signed", "port: -0x10", kListen, "127.0.0.1|-16|/metrics"},
      {"int64 minimum", "port: -9223372036854775808", kListen,
       "127.0.0.1|-9223372036854775808|/metrics"},
      {"fraction truncated", "port: 3.9", kListen, "127.0.0.1|3|/metrics"},
      {"negative fraction truncated", "port: -3.9", kListen, "127.0.0.1|-3|/metrics"},
      {"exponent", "port: 1e3", kListen, "127.0.0.1|1000|/metrics"},
      {"octal digit 9 reads as decimal fraction", "port: 09", kListen, "127.0.0.1|9|/metrics"},
      {"renegotiation", "ssl: {modules: {m: {tls_config: {renegotiation: 2}}}}", kModules,
       "[m: renegotiation=2]"},
      // Checked where a probe is set up, so that a wrong name fails one module only.
      {"TLS versions as written",
       "per_target: true\nssl: {modules: {m: {tls_config: {min_version: TLS11, max_version: "
       "tls9}}}}",
       kModules, "[m: min_version=TLS11 max_version=tls9]"},
      {"TLS versions that are no text fail no file",
       "ssl: {modules: {m: {tls_config: {min_version: [TLS11], max_version: {a: b}}}}}", kModules,
       "[m: min_version=!!seq max_version=!!map]"},
      {"per-target mode", "per_target: yes", kPerTarget, "on"},
      {"classic mode by default", "port: 1", kPerTarget, "off"},

      // Durations: bare numbers count nanoseconds.
      {"duration int", "logging: {max_age: 168}", kLogging,
       "debug|/var/log/kelda-exporter/quellmark.log|10MB|168"},
      {"duration text", "logging: {max_age: 10s}", kLogging,
       "debug|/var/log/kelda-exporter/quellmark.log|10MB|10000000000"},
      {"duration quoted text", "logging: {max_age: '1h30m'}", kLogging,
       "debug|/var/log/kelda-exporter/quellmark.log|10MB|5400000000000"},
      {"duration fraction truncated", "logging: {max_age: 1.5}", kLogging,
       "debug|/var/log/kelda-exporter/quellmark.log|10MB|1"},
      {"module timeout", "ssl: {modules: {m: {timeout: 10}, n: {timeout: 10s}}}", kModules,
       "[m: timeout=10][n: timeout=10000000000]"},

      // Text takes any scalar as written.
      {"text from int", "logging: {level: 5, max_size: 0x10}", kLogging,
       "5|/var/log/kelda-exporter/quellmark.log|0x10|604800000000000"},
      {"text from bool and quoted null", "address: true\nmetrics_path: \"null\"", kListen,
       "true|9219|null"},
      {"block scalar", "address: |\n  two\n  lines\n", kListen, "two\nlines\n|9219|/metrics"},

      // Null empties.
      {"null text and int", "address: ~\nport:\nmetrics_path: NULL", kListen, "|0|"},
      {"null section", "logging:", kLogging, "|||0"},
      {"null proxy and user", "ssl: {modules: {m: {https: {proxy_url: ~}}}}", kModules, "[m:]"},

      // Keys.
      {"later duplicate wins", "port: 1\nport: 2", kListen, "127.0.0.1|2|/metrics"},
      {"keys are case-sensitive", "Port: 1\nloging: {level: info}", kListen,
       "127.0.0.1|9219|/metrics"},
      {"unknown keys ignored at every level", "logging: {levle: x, level: info}", kLogging,
       "info|/var/log/kelda-exporter/quellmark.log|10MB|604800000000000"},
      {"quoted key matches", "'port': 7", kListen, "127.0.0.1|7|/metrics"},
      {"settings keys leave Config alone", "scrape_uri: http://x\ninsecure: yes\nport: 1", kListen,
       "127.0.0.1|1|/metrics"},

      // Only the first document counts, whatever follows.
      {"first document only", "port: 1\n---\nport: 2\n", kListen, "127.0.0.1|1|/metrics"},
      {"broken second document", "port: 1\n---\nport: [\n", kListen, "127.0.0.1|1|/metrics"},

      // Anchors, aliases, merges.
      {"alias", "address: &a 10.0.0.1\nmetrics_path: *a", kListen, "10.0.0.1|9219|10.0.0.1"},
      {"merge, own key wins wherever it stands",
       "base: &b {prober: tcp, timeout: 5s, target: t}\n"
       "ssl: {modules: {m: {<<: *b, timeout: 1s}, n: {target: own, <<: *b}}}",
       kModules,
       "[m: prober=tcp timeout=1000000000 target=t][n: prober=tcp timeout=5000000000 "
       "target=own]"},
      {"merged sequence, earlier wins, merges nest",
       "a: &a {prober: tcp, target: a}\n"
       "b: &b {prober: https, target: b, tcp: {starttls: smtp}}\n"
       "c: &c {<<: *a, target: c}\n"
       "ssl: {modules: {m: {<<: [*a, *b]}, n: {<<: [*c, *b]}}}",
       kModules, "[m: prober=tcp target=a starttls=smtp][n: prober=tcp target=c starttls=smtp]"},
      {"merge into the root and the module map",
       "<<: {port: 1}\nssl: {modules: {<<: {x: {prober: tcp}}, y: {}}}", kModules,
       "[x: prober=tcp][y:]"},

      // Targets and modules.
      {"targets", "ssl: {targets: [{name: a, url: 'h:1', module: m}, {name: b}, ~]}", kTargets,
       "[a,h:1,m][b,,][,,]"},
      {"modules and default", "ssl: {default_module: m, modules: {m: {prober: tcp}, e: ~}}",
       kModules, "m[e:][m: prober=tcp]"},
      {"module in full",
       "ssl:\n"
       "  modules:\n"
       "    m:\n"
       "      prober: https\n"
       "      target: example.com:443\n"
       "      tls_config: {ca_file: ca, cert_file: c, key_file: k, server_name: s,\n"
       "                   insecure_skip_verify: yes}\n"
       "      tcp: {starttls: imap}\n",
       kModules,
       "[m: prober=https target=example.com:443 ca_file=ca cert_file=c key_file=k "
       "server_name=s insecure_skip_verify=true starttls=imap]"},

      // A proxy URL is a mapping of parts; `user` is present but always empty.
      {"proxy url parts",
       "ssl: {modules: {m: {https: {proxy_url: {scheme: http, host: '192.0.2.10:3128', "
       "path: /p, rawquery: a=1, fragment: f, omithost: on, forcequery: true}}}}}",
       kModules,
       "[m: proxy_url={scheme=http host=192.0.2.10:3128 path=/p omithost=true forcequery=true "
       "rawquery=a=1 fragment=f}]"},
      {"proxy url user",
       "ssl: {modules: {m: {https: {proxy_url: {host: h, user: {username: u, password: p}}}}}}",
       kModules, "[m: proxy_url={user=present host=h}]"},
      {"proxy url null user", "ssl: {modules: {m: {https: {proxy_url: {host: h, user: ~}}}}}",
       kModules, "[m: proxy_url={host=h}]"},

      // Keys that only the per-target mode reads, wherever per_target stands; the
      // classic mode ignores them whatever they hold.
      {"address keys, per_target after them",
       "ssl: {modules: {m: {preferred_ip_protocol: ip6, ip_protocol_fallback: no, "
       "resolve_all: yes}}}\nper_target: true",
       kModules, "[m: preferred_ip_protocol=ip6 ip_protocol_fallback=false resolve_all=true]"},
      {"interval", "per_target: true\nssl: {interval: 2s}", kInterval, "2000000000"},
      {"interval absent", "per_target: true\nssl: {}", kInterval, "absent"},
      {"null interval", "per_target: true\nssl: {interval: ~}", kInterval, "absent"},
      {"classic mode ignores address keys",
       "ssl: {modules: {m: {preferred_ip_protocol: ip6, ip_protocol_fallback: [x], "
       "resolve_all: maybe}}}",
       kModules, "[m:]"},
      {"classic mode ignores the interval", "per_target: false\nssl: {interval: {a: 1}}", kInterval,
       "absent"},
  };
  for (const Case& c : cases) {
    // A new record for each row, since decoding leaves absent keys as they were and values from
    // one row would otherwise show up in the next.
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(c.yaml, config);
    // Ends the test at the first document that is refused, because the next line reads the result,
    // which exists only after a success. The error in the message is evaluated only when the check
    // fails.
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, Document::kDecoded) << c.name;
    EXPECT_EQ(c.field(config), c.want) << c.name;
  }
}

// Uses the Settings overload, whose boolean is read in both modes. The null "~" is among the words
// because it must store false, not leave the field alone.
TEST(DecodeYAMLTest, BooleanWords) {
  struct Case {
    std::string_view word;
    bool want;
  } cases[] = {
      {"y", true},  {"Yes", true}, {"ON", true},   {"True", true},   {"TRUE", true},
      {"n", false}, {"NO", false}, {"Off", false}, {"false", false}, {"~", false},
  };
  for (const Case& c : cases) {
    // Starts from the opposite of the expected value, so a word that is accepted but not stored
    // fails the row instead of passing by luck.
    Settings settings{.ScrapeUri = "", .Insecure = !c.want};
    const auto decoded = DecodeYAML(Sprintf("insecure: %s", c.word), settings);
    ASSERT_TRUE(decoded) << c.word << ": " << decoded.error().message();
    EXPECT_EQ(settings.Insecure, c.want) << c.word;
  }
}

// The whole message is compared, so the line number, the tag, the quoted excerpt and the name of
// the wanted type are all fixed here. Long values are cut to seven characters and "...":
// 9223372036854775808 appears as 9223372..., and eleven two-byte letters as seven whole letters.
// That number is 2^63, one more than the largest int64, whereas -2^63 is accepted in the table
// above.
TEST(DecodeYAMLTest, RejectedDocuments) {
  struct Case {
    std::string_view name;
    // Owns its text, unlike in the table above, because one row builds a value of 400 digits at
    // run time. That many digits exceed even the range of a double, and the row expects the value
    // to be reported as !!str.
    std::string yaml;
    // Type errors share one heading and follow in document order. The rows at the end of the table
    // expect a bare message without that heading, as those errors stop the decoding at once; the
    // merge errors carry no line number either.
    std::string_view want;
  } cases[] = {
      {"quoted port", "address: x\nport: '9100'",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `9100` into int"},
      {"quoted bool",
       "ssl:\n  modules:\n    m:\n      tls_config:\n        insecure_skip_verify: 'true'",
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `true` into bool"},
      {"unknown bool word", "ssl: {modules: {m: {tls_config: {insecure_skip_verify: 1}}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"quoted per_target", "port: 1\nper_target: \"true\"",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"per-target keys are typed",
       "per_target: on\nssl: {interval: soon, modules: {m: {resolve_all: maybe}}}",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into duration\n"
       "  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"proxy url as text", "ssl: {modules: {m: {https: {proxy_url: http://192.0.2.10:3128}}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `http://...` into URL"},
      {"user as text", "ssl: {modules: {m: {https: {proxy_url: {user: bob}}}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `bob` into UserInfo"},
      {"map for text", "address:\n  host: a",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"list for text", "metrics_path: [a]",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"scalar for a section", "logging: debug",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `debug` into log.Config"},
      {"scalar root", "just some text",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just so...` into Config"},
      {"target not a mapping", "ssl:\n  targets:\n    - name: a\n    - b.example:443",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `b.examp...` into TargetConfig"},
      {"targets not a list", "ssl: {targets: {name: a}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []TargetConfig"},
      {"modules not a map", "ssl: {modules: [a]}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]ModuleConfig"},
      {"module not a mapping", "ssl: {modules: {m: tcp}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `tcp` into ModuleConfig"},
      {"module name not a scalar", "ssl: {modules: {[a]: {}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"400 digits is text", "port: " + std::string(400, '7'),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `7777777...` into int"},
      {"beyond int64", "port: 9223372036854775808",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int"},
      {"float beyond int64", "port: 1e19",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e19` into int"},
      {"infinity", "port: -.inf",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `-.inf` into int"},
      {"bool for int", "port: true",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int"},
      {"explicit tags", "port: !!str 80\naddress: x\nlogging: {max_age: !custom 1s}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `80` into int\n"
       "  line 3: cannot unmarshal !custom `1s` into duration"},
      {"duration quoted number", "logging: {max_age: '10'}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `10` into duration"},
      {"duration bad text", "logging: {max_age: forever}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `forever` into duration"},
      {"cut counts characters, not bytes",
       "port: "
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
       "`\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...` into int"},
      {"several errors in document order",
       "port: x\n"
       "logging:\n"
       "  max_age: '5'\n"
       "ssl:\n"
       "  targets: [a]\n"
       "  modules:\n"
       "    m: {https: {proxy_url: p}}\n"
       "insecure: 'no'\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `x` into int\n"
       "  line 3: cannot unmarshal !!str `5` into duration\n"
       "  line 5: cannot unmarshal !!str `a` into TargetConfig\n"
       "  line 7: cannot unmarshal !!str `p` into URL\n"
       "  line 8: cannot unmarshal !!str `no` into bool"},

      // Errors that stop decoding.
      {"syntax error", "port: 1\naddress: a: b", "yaml: line 2: illegal map value"},
      {"unclosed flow", "port: 1\nssl: {targets: [\n",
       "yaml: line 3: end of sequence flow not found"},
      {"undefined alias", "port: *nowhere", "yaml: line 1: the referenced anchor is not defined"},
      {"merge of a scalar", "<<: 1",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of a list with a scalar", "<<: [{port: 1}, 2]",
       "yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(c.yaml, config);
    // Must stop the test on success, since the error read on the next line exists only after a
    // failure. What a refused document leaves in the record is the subject of the two tests after
    // BothRecordsSeeTheWholeDocument's neighbour rows, not of this loop.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.want) << c.name;
  }
}

// Mixes good and bad values at each level to show how far one error reaches: a bad field costs
// that field, a bad list or map entry costs that entry, and everything around it is stored. Two
// errors on one line are both reported, in the order in which they stand.
TEST(DecodeYAMLTest, TypeErrorsStoreEverythingElse) {
  Config config = DefaultConfig();
  const auto decoded = DecodeYAML(
      "port: '9100'\n"
      "address: 0.0.0.0\n"
      "logging: {level: info, max_age: forever}\n"
      "ssl:\n"
      "  targets: [{name: a, url: 5}, oops, {name: c, module: [x]}]\n"
      "  modules: {good: {prober: tcp}, bad: tcp, half: {prober: https, timeout: x}}\n",
      config);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `9100` into int\n"
            "  line 3: cannot unmarshal !!str `forever` into duration\n"
            "  line 5: cannot unmarshal !!str `oops` into TargetConfig\n"
            "  line 5: cannot unmarshal !!seq into string\n"
            "  line 6: cannot unmarshal !!str `tcp` into ModuleConfig\n"
            "  line 6: cannot unmarshal !!str `x` into duration");
  // The quoted port was refused, so the default 9219 stays, while the address that follows it is
  // taken: decoding went on after the first error.
  EXPECT_EQ(kListen(config), "0.0.0.0|9219|/metrics");
  EXPECT_EQ(kLogging(config), "info|/var/log/kelda-exporter/quellmark.log|10MB|604800000000000");
  // The entry "oops" is gone altogether, so c moves up to second place. Its module was a list and
  // stays empty, but the entry itself is kept. The url 5 is stored as the text "5".
  EXPECT_EQ(kTargets(config), "[a,5,][c,,]");
  // "bad" is no mapping and gets no entry in the map. "half" keeps its prober although its timeout
  // was refused, so a module in the map may be incomplete after an error.
  EXPECT_EQ(kModules(config), "[good: prober=tcp][half: prober=https]");
}

// The error sits in ssl, a section that Settings does not hold, and must still fail the Settings
// reader with the very message that the Config reader gives. Otherwise one of two readers of the
// same file could accept what the other refuses.
TEST(DecodeYAMLTest, BothRecordsSeeTheWholeDocument) {
  const std::string yaml = "scrape_uri: http://x\ninsecure: yes\nssl: {targets: 1}\n";
  const std::string_view want =
      "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `1` into []TargetConfig";

  Settings settings;
  const auto forSettings = DecodeYAML(yaml, settings);
  ASSERT_FALSE(forSettings);
  EXPECT_EQ(forSettings.error().message(), want);
  // The failure elsewhere in the document does not take back the values that Settings did receive.
  EXPECT_EQ(settings.ScrapeUri, "http://x");
  EXPECT_TRUE(settings.Insecure);

  Config config = DefaultConfig();
  const auto forConfig = DecodeYAML(yaml, config);
  ASSERT_FALSE(forConfig);
  EXPECT_EQ(forConfig.error().message(), want);
}

// The port and the address are complete and valid before the open list breaks the syntax. Finding
// the defaults afterwards shows that nothing is stored until the document has been parsed.
TEST(DecodeYAMLTest, SyntaxErrorStoresNothing) {
  Config config = DefaultConfig();
  ASSERT_FALSE(DecodeYAML("port: 1\naddress: 0.0.0.0\nlogging: {level: [", config));
  EXPECT_EQ(kListen(config), "127.0.0.1|9219|/metrics");
}

// Separates two cases that look alike. Text with no document in it, which includes a lone end
// marker "...", succeeds and changes nothing. A document whose root is null, for which a bare
// "---" is enough, succeeds too but empties the whole record.
TEST(DecodeYAMLTest, NoDocumentAndNullDocument) {
  for (const std::string_view yaml :
       {"", "\n\n", "# only a comment\n  # and another\n", "...\n", "# end\n... # of nothing\n"}) {
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(yaml, config);
    ASSERT_TRUE(decoded) << yaml;
    EXPECT_EQ(*decoded, Document::kNone) << yaml;
    EXPECT_EQ(kLogging(config), kDefaultLogging) << yaml;
  }
  for (const std::string_view yaml : {"---", "--- # nothing\n", "~\n"}) {
    Config config = DefaultConfig();
    // Set by hand so that the projection of the modules has something to lose; it must read as
    // empty after the decoding.
    config.SSL.DefaultModule = "m";
    const auto decoded = DecodeYAML(yaml, config);
    ASSERT_TRUE(decoded) << yaml;
    EXPECT_EQ(*decoded, Document::kDecoded) << yaml;
    // Empty text and zero, not the defaults: a null root overwrites the built-in values as well.
    EXPECT_EQ(kListen(config), "|0|") << yaml;
    EXPECT_EQ(kLogging(config), "|||0") << yaml;
    EXPECT_EQ(kModules(config), "") << yaml;

    // Both fields start with a value for the same reason, so that the null root can be seen to
    // clear them.
    Settings settings{.ScrapeUri = "x", .Insecure = true};
    ASSERT_TRUE(DecodeYAML(yaml, settings)) << yaml;
    EXPECT_EQ(settings.ScrapeUri, "") << yaml;
    EXPECT_FALSE(settings.Insecure) << yaml;
  }
}

// Each of these must end quickly, in an error or a bounded result, and never take
// the process down.
TEST(DecodeYAMLTest, HostileDocuments) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string name(1, level), previous(1, static_cast<char>(level - 1));
    laughs += name + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) laughs += "*" + previous + ", ";
    laughs += "]\n";
  }
  laughs += "address: *i\n";

  // Merges multiply where plain aliases only share: each level merges the previous
  // one ten times over.
  std::string mergeBomb = "m0: &m0 {prober: tcp}\n";
  // Level 1 merges m0 ten times, level 2 merges level 1 ten times, and so on, so m8 would apply m0
  // 10^8 times. The expected outcome is the error about excessive aliasing, not a result after a
  // long wait.
  for (int level = 1; level <= 8; ++level) {
    mergeBomb += Sprintf("m%d: &m%d {<<: [", level, level);
    for (int i = 0; i < 10; ++i) mergeBomb += Sprintf("*m%d, ", level - 1);
    mergeBomb += "]}\n";
  }
  mergeBomb += "ssl: {modules: {m: *m8}}\n";

  // A chain of merges far longer than any nesting the parser allows.
  std::string mergeChain = "c0: &c0 {prober: tcp}\n";
  // Each mapping merges just the one before it, so the work grows in step with the length and the
  // document is legal: success is expected. Following the chain with one nested call per link
  // would take 100,000 stack frames, which is what this row guards against.
  for (int i = 1; i <= 100'000; ++i) mergeChain += Sprintf("c%d: &c%d {<<: *c%d}\n", i, i, i - 1);
  mergeChain += "ssl: {modules: {m: *c100000}}\n";

  // The self-referring rows show where a loop matters. A mapping that merges itself has no defined
  // content and is an error. A module that merges its own ssl section gains only the key
  // "modules", which a module does not know and ignores, so decoding ends there; the proxy URL
  // that points back to ssl ends in the same way.
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string_view want;  // part of the error, or empty for success
  } cases[] = {
      {"deep flow nesting", std::string(100'000, '['), "exceeded max depth"},
      {"deep block nesting",
       [] {
         std::string yaml;
         // Each key is indented one space more than the last and so becomes the value of the
         // previous one, which gives 1,000 nested block mappings.
         for (int i = 0; i < 1'000; ++i)
           yaml += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
         return yaml;
       }(),
       "exceeded max depth"},
      {"billion laughs", laughs,
       "yaml: unmarshal errors:\n  line 9: cannot unmarshal !!seq into string"},
      {"merge bomb", mergeBomb, "yaml: document contains excessive aliasing"},
      {"merge chain", mergeChain, ""},
      {"mapping merging itself", "ssl: &s {<<: *s}", "yaml: map merge forms a cycle"},
      {"mapping merging its parent", "ssl: &s {modules: {m: {<<: *s}}}", ""},
      {"alias cycle outside merges", "ssl: &s {modules: {m: {https: {proxy_url: *s}}}}", ""},
      {"a million and one nodes",
       [] {
         std::string yaml = "port: [0";
         // One zero is already in the list, so the loop brings it to 1,000,001 elements, past the
         // limit of 1,000,000 nodes even before the list, the key and the root are counted.
         for (int i = 0; i < 1'000'000; ++i) yaml += ",0";
         return yaml + "]";
       }(),
       "yaml: line 1: document too large: more than 1000000 nodes"},
      {"invalid UTF-8", "address: ok\nname: caf\xc3\x28\xff\n",
       "yaml: line 2: invalid UTF-8 byte 0xc3"},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(c.yaml, config);
    // An empty expectation means that the document must decode; searching for an empty text would
    // succeed in any message and prove nothing.
    if (c.want.empty()) {
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded) << c.name;
      // Looks for a part of the message, since some rows give only its characteristic words, such
      // as "exceeded max depth", without the position.
      EXPECT_NE(decoded.error().message().find(c.want), std::string::npos)
          << c.name << ": " << decoded.error().message();
    }
  }
}

// Wide encodings announce themselves with a byte order mark and are read as such.
TEST(DecodeYAMLTest, UTF16WithByteOrderMark) {
  // The text "port: 7" and a line feed in little-endian UTF-16 after its byte order mark. The
  // literal is split before the 7 because "\07" would be read as a single octal escape and not as
  // a zero byte followed by the digit.
  static constexpr char kPort7[] =
      "\xff\xfep\0o\0r\0t\0:\0 \0"
      "7\0\n\0";
  Config config = DefaultConfig();
  // The length is passed explicitly because the text is full of zero bytes: a view made from the
  // pointer alone would end after three bytes. Subtracting 1 drops the terminator of the literal
  // and leaves 18 bytes, 2 for the mark and 2 for each of 8 characters.
  const auto decoded = DecodeYAML(std::string_view(kPort7, sizeof kPort7 - 1), config);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(config.Port, 7);
}

// A scalar of 10,485,760 digits must arrive whole in a text field. Refused as a port, it must
// appear in the error as seven digits and "...", so that the size of a message does not follow the
// size of the input.
TEST(DecodeYAMLTest, TenMebibyteScalar) {
  const std::string big(10 << 20, '7');
  Config config = DefaultConfig();
  ASSERT_TRUE(DecodeYAML("address: " + big, config));
  EXPECT_EQ(config.Address, big);

  const auto decoded = DecodeYAML("port: " + big, config);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `7777777...` into int");
}

// The allow-list of /probe is absent (every target), or present, even when null or
// empty (no target); the web configuration's path is text.
TEST(DecodeYAMLTest, ProbeAllowedTargetsAndWebConfigFile) {
  // Folds the outcomes into one string: the error message, "absent" for no list at all, or the
  // patterns in brackets, each ended by ";". An empty list therefore reads "[]" and cannot be
  // mistaken for a missing one.
  const auto allowed = [](std::string_view yaml) -> std::string {
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(yaml, config);
    if (!decoded) return decoded.error().message();
    // Has to come before the loop, which follows the optional. The difference carries meaning: no
    // list allows every target, an empty list none.
    if (!config.SSL.ProbeAllowedTargets) return "absent";
    std::string out = "[";
    for (const std::string& pattern : *config.SSL.ProbeAllowedTargets) out += pattern + ";";
    return out + "]";
  };
  EXPECT_EQ(allowed("ssl: {default_module: m}"), "absent");
  EXPECT_EQ(allowed("ssl:\n  probe_allowed_targets:"), "[]");
  EXPECT_EQ(allowed("ssl: {probe_allowed_targets: []}"), "[]");
  // The first pattern is quoted because a plain scalar that begins with "*" would be an alias; in
  // the second the star stands further on and needs no quotes. The bare number 443 is taken as
  // text, as in any text field.
  EXPECT_EQ(allowed("ssl:\n  probe_allowed_targets:\n    - '*.example.com:443'\n"
                    "    - 10.0.0.0/8:*\n    - 443"),
            "[*.example.com:443;10.0.0.0/8:*;443;]");
  // A single pattern is not turned into a list of one; it is refused.
  EXPECT_EQ(allowed("ssl: {probe_allowed_targets: 'a:1'}"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a:1` into []string");
  EXPECT_EQ(allowed("ssl:\n  probe_allowed_targets:\n    - [a]"),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string");

  Config config = DefaultConfig();
  EXPECT_EQ(config.WebConfigFile, "");
  ASSERT_TRUE(DecodeYAML("web_config_file: web.yml", config));
  EXPECT_EQ(config.WebConfigFile, "web.yml");
}

// The denied addresses are read in both modes; an entry that is no address or range
// fails the file with its line, as a type error does, and none of it is half applied.
TEST(DecodeYAMLTest, ProbeDeniedAddresses) {
  // Writes the ranges back as text, so the comparison shows how an entry was understood and not
  // just how it was spelled.
  const auto denied = [](std::string_view yaml) -> std::string {
    Config config = DefaultConfig();
    const auto decoded = DecodeYAML(yaml, config);
    if (!decoded) return decoded.error().message();
    std::string out = "[";
    for (const IPRange& range : config.SSL.ProbeDeniedAddresses) out += IPRangeText(range) + ";";
    return out + "]";
  };
  EXPECT_EQ(denied("ssl: {default_module: m}"), "[]");
  EXPECT_EQ(denied("ssl:\n  probe_denied_addresses:"), "[]");
  EXPECT_EQ(denied("ssl:\n  probe_denied_addresses:\n    - 127.0.0.0/8\n    - '::1'\n"
                   "    - ::ffff:169.254.0.0/112\n    - fe80::/10"),
            "[127.0.0.0/8;::1/128;169.254.0.0/16;fe80::/10;]");
  EXPECT_EQ(denied("per_target: true\nssl: {probe_denied_addresses: [10.0.0.0/8]}"),
            "[10.0.0.0/8;]");
  // The valid first entry does not hide the three bad ones, and each is reported with its own
  // line. An IPv4 prefix ends at 32, so /33 is refused. The list in the last entry gets the usual
  // type error, as it is no text that could be parsed as an address.
  EXPECT_EQ(denied("ssl:\n  probe_denied_addresses:\n    - 10.0.0.0/8\n    - 192.168.0.0/33\n"
                   "    - metadata.internal\n    - [a]"),
            "yaml: unmarshal errors:\n"
            "  line 4: probe_denied_addresses: \"192.168.0.0/33\": invalid prefix length \"33\"\n"
            "  line 5: probe_denied_addresses: \"metadata.internal\": not an IP address "
            "or CIDR range\n"
            "  line 6: cannot unmarshal !!seq into address range");
  EXPECT_EQ(denied("ssl: {probe_denied_addresses: 127.0.0.1}"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `127.0.0.1` into "
            "[]address range");
  // The excerpt rule of the type errors holds here too: of 100 characters seven are shown.
  EXPECT_EQ(denied("ssl: {probe_denied_addresses: ['" + std::string(100, 'x') + "']}"),
            "yaml: unmarshal errors:\n  line 1: probe_denied_addresses: \"xxxxxxx...\": not an "
            "IP address or CIDR range");
}

// The top-level keys a document gives and those whose value was not taken, as
// "given | key: reason; ...".
std::string topLevelKeys(std::string_view yaml) {
  Config config = DefaultConfig();
  // The result of the decoding is dropped on purpose, as the keys are filled in whether it
  // succeeds or fails and the rows contain both.
  TopLevelKeys keys;
  (void)DecodeYAML(yaml, config, &keys);
  std::string out;
  // Keys come out in sorted order because the set holds them so; a row that gives web_config_file
  // before port still expects "port web_config_file".
  for (const std::string& key : keys.given) out += (out.empty() ? "" : " ") + key;
  out += " |";
  for (const auto& [key, reason] : keys.undecoded) out += Sprintf(" %s: %s;", key, reason);
  return out;
}

TEST(DecodeYAMLTest, TopLevelKeysGivenAndNotTaken) {
  const struct {
    std::string_view name;
    std::string_view yaml;
    std::string_view want;
  } kCases[] = {
      {"taken", "address: ''\nweb_config_file: w.yml\nloging: x", "address web_config_file |"},
      {"null counts as given", "web_config_file:\nport: ~", "port web_config_file |"},
      {"wrong kinds", "address: ''\nweb_config_file: [w.yml]\nport: {a: 1}",
       "address port web_config_file | port: line 3: cannot unmarshal !!map into int; "
       "web_config_file: line 2: cannot unmarshal !!seq into string;"},
      {"first error of a section", "logging: {level: [a], max_age: x}",
       "logging | logging: line 1: cannot unmarshal !!seq into string;"},
      {"through a merge", "base: &b {web_config_file: [x]}\n<<: *b",
       "web_config_file | web_config_file: line 1: cannot unmarshal !!seq into string;"},
      {"keys of a nested mapping are not top-level", "ssl: {address: [x]}", "ssl |"},
      // A text that does not parse gives every key it names anywhere, none taken.
      {"syntax error", "address: ''\n'web_config_file' : w.yml\nssl: [\n  port: 1",
       "address port ssl web_config_file | address: yaml: line 4: end of sequence flow not "
       "found; port: yaml: line 4: end of sequence flow not found; "
       "ssl: yaml: line 4: end of sequence flow not found; "
       "web_config_file: yaml: line 4: end of sequence flow not found;"},
      {"syntax error, a key in a comment", "# web_config_file: w.yml\n[",
       "web_config_file | web_config_file: yaml: line 2: end of sequence flow not found;"},
      {"syntax error, a flow mapping after a byte order mark",
       "\xef\xbb\xbf{web_config_file: w.yml, port: 1",
       "port web_config_file | port: yaml: line 1: end of map flow not found; "
       "web_config_file: yaml: line 1: end of map flow not found;"},
      {"syntax error, an explicit key", "? web_config_file\n: w.yml\nssl: [",
       "ssl web_config_file | ssl: yaml: line 3: end of sequence flow not found; "
       "web_config_file: yaml: line 3: end of sequence flow not found;"},
      {"syntax error, no key named", "loging: x\n[", " |"},
      // A stop before the root's keys are listed leaves the same guess.
      {"broken merge at the root", "<<: 5\nweb_config_file: w.yml",
       "web_config_file | web_config_file: yaml: map merge requires map or sequence of maps as "
       "the value;"},
      {"no document", "# nothing", " |"},
  };
  for (const auto& c : kCases) EXPECT_EQ(topLevelKeys(c.yaml), c.want) << c.name;
}

}  // namespace
}  // namespace quellmark::config

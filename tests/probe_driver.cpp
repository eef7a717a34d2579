// Test driver: runs ProbeTCP, or ProbeHTTPS with --prober=https, against one target
// with module settings from the command line, logging at debug level to standard error.
//
//   probe_driver [--prober=tcp|https] [--proxy_url=SCHEME://[USER[:PASSWORD]@]HOST[:PORT]]
//                [--starttls=P] [--server_name=N] [--insecure_skip_verify]
//                [--renegotiation=N] [--timeout=D] [--ca_file=F] [--cert_file=F]
//                [--key_file=F] [--cancel_after=D] [--repeat=N --concurrency=C] TARGET
//
// One probe prints its result as one line of JSON and exits 0, or prints the error
// and exits 1; --cancel_after emits the probe's cancellation signal after D, as a
// client that goes away would. With --repeat it runs N probes, C at a time, on the
// service's threads and prints what they cost: throughput and CPU time per probe.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/config.h"
#include "config/duration.h"
#include "log/logger.h"
#include "probe/probe_context.h"
#include "probe/probe_settings.h"
#include "probe/ssl_prober.h"
#include "probe/tls_client.h"
#include "service/io_runtime.h"

// As in src/probe/tcp_prober.cpp: GCC 12 misreads Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quellmark;
namespace asio = boost::asio;

// Filled once by parseOptions, then only read: the probe coroutines take it by const reference, so
// it has to outlive each of them.
struct Options {
  config::ModuleConfig module;
  // No option changes this value. --timeout sets module.Timeout instead, and probeOnce hands both
  // to NewProbeSettings.
  config::Duration timeout = std::chrono::seconds(10);
  std::optional<config::Duration> cancel_after;
  std::string target;
  // Zero means a single probe with JSON output; main calls measure only for a value above zero.
  int repeat = 0;
  int concurrency = 1;
};

// "scheme://[user[:password]@]host[:port]", as the configuration's mapping holds it.
config::URL proxyURL(std::string_view text) {
  config::URL url;
  const std::size_t scheme_end = text.find("://");
  url.Scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = rest.substr(0, at);
    // The first colon ends the user name, so later ones belong to the password. Without a colon
    // the whole text is the name and Password keeps its default.
    const std::size_t colon = user.find(':');
    url.User.emplace().Username = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) url.User->Password = std::string(user.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  url.Host = std::string(rest);
  return url;
}

// Arguments are applied from left to right, so a repeated option or target replaces the earlier
// one. On false, options may already be partly filled; main then stops.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only the first '=' splits, so a value may itself contain '='. With none, equals is npos,
    // name is the whole argument and value is empty.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const std::string value(equals == std::string_view::npos ? "" : arg.substr(equals + 1));
    config::TLSConfig& tls = options.module.TLSConfig;
    if (!arg.starts_with("--")) {
      options.target = std::string(arg);
    } else if (name == "--prober") {
      options.module.Prober = value;
    } else if (name == "--proxy_url") {
      options.module.HTTPS.ProxyURL = proxyURL(value);
    } else if (name == "--starttls") {
      options.module.TCP.StartTLS = value;
    } else if (name == "--server_name") {
      tls.ServerName = value;
    } else if (name == "--insecure_skip_verify") {
      // Presence alone turns this on; text after '=' is not looked at.
      tls.InsecureSkipVerify = true;
    } else if (name == "--renegotiation") {
      tls.Renegotiation = std::stoll(value);
    } else if (name == "--ca_file") {
      tls.CAFile = value;
    } else if (name == "--cert_file") {
      tls.CertFile = value;
    } else if (name == "--key_file") {
      tls.KeyFile = value;
    } else if (name == "--timeout" || name == "--cancel_after") {
      // Both options share one parse. The conditional below evaluates only the chosen side, so
      // cancel_after is engaged only for --cancel_after, and an unparsable duration leaves both
      // fields untouched.
      auto parsed = config::ParseDuration(value);
      if (!parsed) {
        std::cerr << parsed.error().message() << "\n";
        return false;
      }
      (name == "--timeout" ? options.module.Timeout : options.cancel_after.emplace()) = *parsed;
    } else if (name == "--repeat") {
      options.repeat = std::stoi(value);
    } else if (name == "--concurrency") {
      options.concurrency = std::stoi(value);
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return false;
    }
  }
  return true;
}

// REQUIRES: runs on a strand, where the cancellation signal is emitted.
asio::awaitable<Result<probe::ProbeResult>> probeOnce(const Options& options) {
  auto settings = probe::NewProbeSettings(options.module, options.target, options.timeout);
  // Shared with the timer's handler, which may run after the probe has ended.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // Built on the coroutine's own executor, so the wait handler runs on the same strand as the
  // probe and emitting the signal cannot race with it.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (options.cancel_after) {
    timer.expires_after(*options.cancel_after);
    // The lambda holds its own reference to the signal. An error here means the wait was
    // cancelled, so nothing is emitted.
    timer.async_wait([cancel](boost::system::error_code error) {
      if (!error) cancel->emit(asio::cancellation_type::terminal);
    });
  }
  const auto context = probe::NewProbeContext(settings.Timeout, cancel->slot());
  // Copied out first because settings is moved in the same call below, and the order in which
  // arguments are evaluated is unspecified.
  std::string target = settings.Target;
  Result<probe::ProbeResult> result;
  if (settings.Prober == "https") {
    result = co_await probe::sslProber.ProbeHTTPS(context, std::move(target), std::move(settings));
  } else {
    result = co_await probe::sslProber.ProbeTCP(context, std::move(target), std::move(settings));
  }
  // Ends a wait still pending, so that a long cancel_after doesn't leave a timer running after the
  // probe.
  timer.cancel();
  co_return result;
}

// Returns the text with its surrounding quotes. Bytes from 0x20 up, apart from quote and
// backslash, pass through unchanged, so the output is valid UTF-8 only if the input is.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += Sprintf("\\u00%x", std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string nameText(const X509_NAME* name) {
  BIO* memory = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before BIO_free releases it.
  const long length = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  return text;
}

std::string certificateJSON(const probe::Certificate& certificate) {
  // The serial number is borrowed from the certificate, but the BIGNUM and its decimal string are
  // new allocations, released below once Sprintf has copied the digits. The serial is printed as a
  // JSON string because it can exceed what JSON readers hold exactly as a number.
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr);
  char* serial = BN_bn2dec(number);
  std::string json = Sprintf("{\"subject\":%s,\"issuer\":%s,\"serial\":\"%s\"}",
                             jsonString(nameText(X509_get_subject_name(certificate.get()))),
                             jsonString(nameText(X509_get_issuer_name(certificate.get()))), serial);
  OPENSSL_free(serial);
  BN_free(number);
  return json;
}

// Keeps the order of the chain; an empty one gives "[]".
std::string chainJSON(const probe::CertificateChain& chain) {
  std::string out = "[";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ",";
    out += certificateJSON(chain[i]);
  }
  return out + "]";
}

// verified_chains is an array of arrays, one per chain. Binary fields are printed in hex, the
// cipher suite in decimal (0x1301 appears as 4865), and the timestamps only as a count. Arguments
// must stay in the order of the format's keys.
std::string resultJSON(const probe::ProbeResult& result) {
  const probe::ConnectionState& state = result.ConnectionState;
  std::string chains = "[";
  for (std::size_t i = 0; i < result.VerifiedChains.size(); ++i) {
    if (i > 0) chains += ",";
    chains += chainJSON(result.VerifiedChains[i]);
  }
  chains += "]";
  return Sprintf(
      "{\"success\":%v,\"prober\":%s,\"version\":%d,\"certificates\":%s,\"verified_chains\":%s,"
      "\"ocsp_response\":\"%x\",\"cipher_suite\":%d,\"did_resume\":%v,\"server_name\":%s,"
      "\"negotiated_protocol\":%s,\"tls_unique\":\"%x\",\"signed_certificate_timestamps\":%d}",
      result.Success, jsonString(result.Prober), result.TLSVersion, chainJSON(result.Certificates),
      chains, result.OCSPResponse, state.CipherSuite, state.DidResume, jsonString(state.ServerName),
      jsonString(state.NegotiatedProtocol), state.TLSUnique,
      state.SignedCertificateTimestamps.size());
}

// User plus system time of the whole process, all threads included. Dividing by 1e6 keeps the
// fraction: 2 s and 500000 µs give 2.5.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// N probes, C at a time: each worker coroutine runs its share one after another.
int measure(service::IoRuntime& runtime, const Options& options) {
  // Shared ticket counter. With repeat 10 and concurrency 3, tickets 0 to 9 each run one probe,
  // and the next three, 10 to 12, end the workers. Faster workers thus take more probes.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::latch done(options.concurrency);
  const double cpu_before = cpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  for (int worker = 0; worker < options.concurrency; ++worker) {
    // Each worker gets its own strand, as probeOnce requires, while different workers can run in
    // parallel. The lambda captures this function's locals by reference, which holds only because
    // done.wait() keeps them alive.
    asio::co_spawn(
        asio::make_strand(runtime.Context()),
        [&]() -> asio::awaitable<void> {
          while (next.fetch_add(1) < options.repeat) {
            auto result = co_await probeOnce(options);
            // Counts only probes that return an error; a result whose Success is false is not a
            // failure here.
            if (!result) {
              failures.fetch_add(1);
              log::Errorf("probe failed: %s", result.error());
            }
          }
          // Must stay the worker's last use of the captured references, since measure may return
          // as soon as the count reaches zero.
          done.count_down();
        },
        asio::detached);
  }
  done.wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpuSeconds() - cpu_before;
  // Milliseconds of CPU per probe: 1.5 s over 300 probes gives 5. The division relies on main's
  // check that repeat is above zero.
  std::cout << Sprintf(
                   "probes=%d failures=%d concurrency=%d seconds=%v probes_per_second=%v "
                   "cpu_ms_per_probe=%v",
                   options.repeat, failures.load(), options.concurrency, seconds,
                   options.repeat / seconds, cpu * 1000 / options.repeat)
            << std::endl;
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Set before parsing so that --prober can override it.
  options.module.Prober = "tcp";
  if (!parseOptions(argc, argv, options) || options.target.empty()) {
    std::cerr << "usage: probe_driver [--option=value ...] TARGET\n";
    return 2;
  }
  // Logs go to descriptor 2, leaving standard output to the result or the error text.
  log::Init(std::make_unique<log::FdOutput>(2), "debug");
  if (auto loaded = probe::LoadTrustStore(); !loaded) {
    std::cout << loaded.error().message() << std::endl;
    return 1;
  }
  // Declared after options, so it is destroyed first.
  service::IoRuntime runtime;
  if (options.repeat > 0) {
    // Debug lines would otherwise add to the CPU time being measured.
    log::SetLevel(log::Level::kInfo);
    return measure(runtime, options);
  }
  // get() blocks the main thread while the probe runs on the runtime, which also keeps options
  // alive for the coroutine. An exception from the probe would be rethrown here.
  auto outcome =
      asio::co_spawn(asio::make_strand(runtime.Context()), probeOnce(options), asio::use_future)
          .get();
  if (!outcome) {
    std::cout << outcome.error().message() << std::endl;
    return 1;
  }
  std::cout << resultJSON(*outcome) << std::endl;
  return 0;
}

// bench_handshake_loop: full TLS client handshakes in a loop, the floor under what any
// prober on this machine can do. It shares no code with the exporter on purpose: it is the
// yardstick the exporter is measured against. The one exception is the switch to
// OpenSSL's built-in key methods (--builtin-key-methods), so that the gain of that choice
// shows on its own.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "probe/builtin_key_methods.h"
#include "tool_main.h"

namespace {

using Clock = std::chrono::steady_clock;

// Also the status when the TLS client context cannot be set up, in which case no handshake was
// tried.
constexpr int kExitFailures = 1;
using quellmark::bench::kExitUsage;
// A peer that stops answering fails its handshake instead of hanging the run.
constexpr timeval kSocketTimeout{.tv_sec = 30, .tv_usec = 0};

constexpr char kUsage[] =
    "usage: bench_handshake_loop --connect HOST:PORT [--connect HOST:PORT ...]\n"
    "                            [--servername NAME] [--builtin-key-methods]\n"
    "                            --count N --concurrency C\n"
    "\n"
    "Runs N full TLS handshakes (no session reuse) from C threads, round robin over the\n"
    "--connect addresses, verifying the peer against the default trust store (SSL_CERT_FILE,\n"
    "SSL_CERT_DIR) and the peer name (--servername, else the host of the address; it is also\n"
    "sent as SNI when given). --builtin-key-methods has the certificates' EC and RSA keys\n"
    "take OpenSSL's built-in methods, as the exporter does. Prints one JSON line:\n"
    "  {\"handshakes\": N, \"failures\": F, \"seconds\": W, \"per_second\": X,\n"
    "   \"cpu_ms_per_handshake\": Y}\n"
    "Exit status 0 when every handshake succeeded, 1 when any failed, 2 on bad usage.\n";

// One resolved address to connect to. parseTarget fills it, but parseOptions settles the last two
// fields once all flags are read; after that the worker threads only read it.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;      // as given, for messages
  std::string peerName;  // checked against the certificate
  // Chooses which kind of certificate name is matched: an IP address entry or a host name.
  bool peerNameIsIP = false;
};

// A zero count or concurrency means the flag was not given, which works as a marker because
// parsePositive refuses anything below 1.
struct Options {
  std::vector<Target> targets;
  std::optional<std::string> servername;  // sent as SNI, and the name every peer must have
  long count = 0;
  long concurrency = 0;
  bool builtin_key_methods = false;
};

// Returned inside an optional by the parsers, where an empty optional means success.
struct UsageError {
  std::string message;
};

// The whole text has to be one decimal number: "", "0", "-3", "12x" and a value too large for long
// all give nullopt.
std::optional<long> parsePositive(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The parsed bytes are thrown away; in6_addr is the larger of the two address forms, so either
// family fits the scratch space.
bool isIPLiteral(const std::string& host) {
  in6_addr scratch;
  return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// "127.0.0.1:443", "[::1]:443" or "name:443"; names are resolved here, once, so that no
// resolver time lands in the handshakes.
std::optional<UsageError> parseTarget(std::string_view text, Target& target) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    // For "[::1]:443" the search finds "]:" at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6.
    if (close == std::string_view::npos) return UsageError{"bad --connect " + std::string(text)};
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves earlier ones in the host; a colon at index 0 means there
    // is no host at all.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return UsageError{"--connect needs HOST:PORT, got " + std::string(text)};
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parsePositive(port);
  if (!number || *number > 65535) return UsageError{"bad port in --connect " + std::string(text)};
  addrinfo hints{};
  // Either address family will do. Fixing the socket type keeps getaddrinfo from listing the same
  // address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    return UsageError{"cannot resolve " + std::string(text) + ": " + gai_strerror(status)};
  }
  // Only the first address of the list is used, so a name with several addresses is always
  // measured against one. The copy has to come before freeaddrinfo, which releases what ai_addr
  // points to.
  std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
  target.length = found->ai_addrlen;
  target.text = text;
  target.peerName = host;
  freeaddrinfo(found);
  return std::nullopt;
}

std::optional<UsageError> parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // The one flag without a value, so it is handled before the check below that another argument
    // follows.
    if (flag == "--builtin-key-methods") {
      options.builtin_key_methods = true;
      continue;
    }
    if (i + 1 >= argc) return UsageError{std::string(flag) + " needs a value"};
    const std::string_view value = argv[++i];
    if (flag == "--connect") {
      Target target;
      if (auto error = parseTarget(value, target)) return error;
      options.targets.push_back(std::move(target));
    } else if (flag == "--servername") {
      if (value.empty()) return UsageError{"--servername is empty"};
      options.servername = value;
    } else if (flag == "--count" || flag == "--concurrency") {
      const auto number = parsePositive(value);
      if (!number) return UsageError{std::string(flag) + " needs a positive integer"};
      (flag == "--count" ? options.count : options.concurrency) = *number;
    } else {
      return UsageError{"unknown option " + std::string(flag)};
    }
  }
  if (options.targets.empty()) return UsageError{"--connect is required"};
  if (options.count == 0) return UsageError{"--count is required"};
  if (options.concurrency == 0) return UsageError{"--concurrency is required"};
  // Done after the loop because --servername applies to every target, including those whose
  // --connect came before it. The IP test has to see the final name: an address given as
  // --servername is matched as an address.
  for (Target& target : options.targets) {
    if (options.servername) target.peerName = *options.servername;
    target.peerNameIsIP = isIPLiteral(target.peerName);
  }
  return std::nullopt;
}

// Returns a context the caller must free, or null with the reason still in OpenSSL's error queue
// for takeSSLErrorText.
SSL_CTX* newClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // The chain stops at the first setting that fails. The status type makes each ClientHello ask
  // the server to staple an OCSP response.
  const bool made = context != nullptr &&
                    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_tlsext_status_type(context, TLSEXT_STATUSTYPE_ocsp) == 1 &&
                    SSL_CTX_set_default_verify_paths(context) == 1;
  if (!made) {
    SSL_CTX_free(context);
    return nullptr;
  }
  // Every handshake full: a resumed one would measure a different, cheaper thing.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // With this mode a chain that does not verify aborts the handshake, so SSL_connect reports it. A
  // client's default mode would carry on despite the bad chain.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return context;
}

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, and leftovers
// would confuse SSL_get_error on that thread's next handshake.
std::string takeSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no OpenSSL error queued";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string handshakeFailureText(SSL* ssl, int result) {
  // errno is saved first, since any later call may overwrite it. SSL_get_error in turn inspects
  // the error queue, so it has to run before anything empties that.
  const int socketError = errno;
  const int kind = SSL_get_error(ssl, result);
  // The socket's timeout looks to OpenSSL like a non-blocking socket with nothing to read.
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return "no answer within " + std::to_string(kSocketTimeout.tv_sec) + " s";
  }
  // A failure of the socket itself leaves OpenSSL's queue empty; errno tells it then.
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return socketError == 0 ? "the peer closed the connection" : std::strerror(socketError);
  }
  std::string text = takeSSLErrorText();
  // OpenSSL's own text says only that verification failed; the verify result adds the cause, such
  // as an expired certificate or a name mismatch.
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

// Shared by the threads; each field is atomic or written once under its own guard.
struct Run {
  // Keeps a reference to the options and does not own the context: both must outlive the worker
  // threads, and run() frees the context.
  Run(const Options& options, SSL_CTX* context) : options(options), context(context) {}

  const Options& options;
  SSL_CTX* const context;
  // A ticket counter, reduced modulo the number of targets: with 3 targets, tickets 0 to 4 go to
  // targets 0, 1, 2, 0, 1.
  std::atomic<unsigned long> nextTarget{0};
  std::atomic<long> failures{0};
  std::once_flag reportedFirstFailure;
};

// Only the first failure is printed: with thousands of handshakes one cause repeats.
void reportFailure(Run& run, const Target& target, const std::string& why) {
  // Relaxed order is enough: the total is read only after the threads are joined, and the join
  // makes their additions visible.
  run.failures.fetch_add(1, std::memory_order_relaxed);
  std::call_once(run.reportedFirstFailure, [&] {
    std::fprintf(stderr, "bench_handshake_loop: handshake with %s failed: %s\n",
                 target.text.c_str(), why.c_str());
  });
}

// Makes one connection and one handshake, blocking throughout. Every path reports at most one
// failure, so the failure count never exceeds the number of handshakes.
void handshakeOnce(Run& run) {
  const Options& options = run.options;
  const Target& target =
      options
          .targets[run.nextTarget.fetch_add(1, std::memory_order_relaxed) % options.targets.size()];
  const int fd = socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportFailure(run, target, std::string("socket: ") + std::strerror(errno));
    return;
  }
  // Set before connect because on Linux the send timeout bounds connect as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    reportFailure(run, target, std::string("connect: ") + std::strerror(errno));
    close(fd);
    return;
  }
  SSL* ssl = SSL_new(run.context);
  std::string failure;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    failure = "SSL_new: " + takeSSLErrorText();
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const std::string& name = target.peerName;
    // SNI is sent only when --servername was given, but the name check is set up in every case;
    // chain verification alone would accept a valid certificate issued for another host.
    const bool named =
        (!options.servername || SSL_set_tlsext_host_name(ssl, name.c_str()) == 1) &&
        (target.peerNameIsIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1);
    if (!named) {
      failure = "peer name " + name + ": " + takeSSLErrorText();
    } else if (const int result = SSL_connect(ssl); result != 1) {
      failure = handshakeFailureText(ssl, result);
    } else {
      // The exporter reads both chains after every handshake; so does its yardstick.
      STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
      // Both chains are borrowed from the SSL object: they must not be freed here, nor used after
      // SSL_free.
      STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl);
      if (verified == nullptr || presented == nullptr || sk_X509_num(verified) < 1 ||
          sk_X509_num(presented) < 1) {
        failure = "handshake ended without a certificate chain";
      }
    }
  }
  // No close_notify: the exporter drops the connection after reading the chain, and the
  // server's cost of a missing alert is not what is measured here.
  SSL_free(ssl);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  close(fd);
  if (!failure.empty()) reportFailure(run, target, failure);
}

// User plus system time of the whole process, including threads that have already ended.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run(const Options& options) {
  SSL_CTX* context = newClientContext();
  if (context == nullptr) {
    std::fprintf(stderr, "bench_handshake_loop: cannot set up the TLS client: %s\n",
                 takeSSLErrorText().c_str());
    return kExitFailures;
  }
  Run run(options, context);

  // More threads than handshakes would only start idle threads.
  const long threads = std::min(options.concurrency, options.count);
  struct Span {
    Clock::time_point first, last;
  };
  // Each worker writes only its own element, so no lock is needed. The vector must not be resized
  // while they run, as they hold references into it.
  std::vector<Span> spans(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);

  // Read after the context is built, so loading the trust store is left out of the CPU figure;
  // starting the threads is included.
  const double cpuBefore = cpuSeconds();
  for (long t = 0; t < threads; ++t) {
    // The first threads take the remainder: 10 handshakes on 4 threads are shared as 3, 3, 2, 2.
    // As threads never exceeds count, each share is at least 1.
    const long share = options.count / threads + (t < options.count % threads ? 1 : 0);
    workers.emplace_back([&run, &span = spans[t], share] {
      span.first = Clock::now();
      for (long i = 0; i < share; ++i) handshakeOnce(run);
      span.last = Clock::now();
    });
  }
  // The spans may be read and the context freed only once every worker has ended.
  for (auto& worker : workers) worker.join();
  const double cpu = cpuSeconds() - cpuBefore;
  SSL_CTX_free(context);

  // Wall time runs from the earliest start to the latest end over all threads.
  const auto first = std::min_element(spans.begin(), spans.end(), [](auto& a, auto& b) {
                       return a.first < b.first;
                     })->first;
  const auto last = std::max_element(spans.begin(), spans.end(), [](auto& a, auto& b) {
                      return a.last < b.last;
                    })->last;
  const double seconds = std::chrono::duration<double>(last - first).count();
  const long failures = run.failures.load();
  // The rate counts successes only, while CPU is spread over all attempts: 100 handshakes with 4
  // failures in 2 s, using 0.05 s of CPU, give 48.00 per second and 0.5000 ms each.
  std::printf(
      "{\"handshakes\": %ld, \"failures\": %ld, \"seconds\": %.6f, \"per_second\": %.2f, "
      "\"cpu_ms_per_handshake\": %.4f}\n",
      options.count, failures, seconds,
      seconds > 0 ? static_cast<double>(options.count - failures) / seconds : 0.0,
      cpu * 1000.0 / static_cast<double>(options.count));
  if (failures > 0) {
    std::fprintf(stderr, "bench_handshake_loop: %ld of %ld handshakes failed\n", failures,
                 options.count);
  }
  return failures == 0 ? 0 : kExitFailures;
}

}  // namespace

int main(int argc, char** argv) {
  return quellmark::bench::ToolMain<Options>(
      argc, argv, "bench_handshake_loop", kUsage, parseOptions, [](const Options& options) {
        // The switch comes before run() creates the context and the threads, so every handshake
        // runs under the same choice.
        if (options.builtin_key_methods && !quellmark::probe::UseBuiltInKeyMethods()) {
          std::fprintf(stderr, "bench_handshake_loop: OpenSSL refused the built-in key methods\n");
          return kExitUsage;
        }
        return run(options);
      });
}

// bench_probe_load: sends exactly N GET requests to one URL, at most C at a time on
// keep-alive connections, and reports their latencies: a stand-in for a scraper asking
// for many probes at once. It runs on the cores of the servers it measures, so it is one
// thread, writes the same request bytes every time and keeps its buffers between requests.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_main.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailures = 1;
using quellmark::bench::kExitUsage;
// Far above any /probe or /metrics answer; a larger body is the server's fault.
constexpr std::uint64_t kBodyLimit = 64 << 20;

constexpr char kUsage[] =
    "usage: bench_probe_load --url http://HOST:PORT/PATH?QUERY --requests N --in-flight C\n"
    "                        [--header 'Name: value' ...] [--expect TEXT]\n"
    "                        [--timeout-seconds S]\n"
    "\n"
    "Sends exactly N HTTP/1.1 GET requests over C keep-alive connections (opened before\n"
    "the clock starts), one request at a time on each. A request is ok when the answer is\n"
    "200 and, with --expect, its body contains TEXT; errors and timeouts (S seconds per\n"
    "request, default 30) are failures. Prints one JSON line:\n"
    "  {\"requests\": N, \"ok\": K, \"failures\": F, \"reconnects\": R, \"seconds\": W,\n"
    "   \"per_second\": X, \"p50_ms\": A, \"p90_ms\": B, \"p99_ms\": C, \"max_ms\": D}\n"
    "Exit status 0 when no request failed, 1 otherwise, 2 on bad usage.\n";

struct Options {
  std::string host;  // to connect to
  std::string port;
  std::string request;  // the bytes of every request
  std::optional<std::string> expect;
  long requests = 0;
  long inFlight = 0;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

struct UsageError {
  std::string message;
};

template <typename Number>
std::optional<Number> parsePositive(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0)) {
    return std::nullopt;
  }
  return value;
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Splits "http://host[:port]/path?query" into where to connect and what to send. The
// Host header carries the authority as written, as any client would send it.
std::optional<UsageError> parseURL(std::string_view url, Options& options, std::string& authority,
                                   std::string& target) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return UsageError{"--url must start with http://"};
  if (hasControlCharacter(url) || url.find(' ') != std::string_view::npos) {
    return UsageError{"--url has spaces or control characters"};
  }
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('#'));
  const auto pathStart = url.find_first_of("/?");
  authority = url.substr(0, pathStart);
  target = pathStart == std::string_view::npos ? "/" : std::string(url.substr(pathStart));
  if (target.starts_with('?')) target.insert(0, "/");
  const auto colon = authority.rfind(':');
  options.host = authority.substr(0, colon);
  options.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  const auto port = parsePositive<long>(options.port);
  if (options.host.empty() || !port || *port > 65535) {
    return UsageError{"--url needs a host and a port from 1 to 65535"};
  }
  return std::nullopt;
}

std::optional<UsageError> parseOptions(int argc, char** argv, Options& options) {
  std::optional<std::string_view> url;
  std::vector<std::string_view> headers;
  bool hostGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return UsageError{std::string(flag) + " needs a value"};
    const std::string_view value = argv[++i];
    if (flag == "--url") {
      url = value;
    } else if (flag == "--requests" || flag == "--in-flight") {
      const auto number = parsePositive<long>(value);
      if (!number) return UsageError{std::string(flag) + " needs a positive integer"};
      (flag == "--requests" ? options.requests : options.inFlight) = *number;
    } else if (flag == "--header") {
      const auto colon = value.find(':');
      if (colon == 0 || colon == std::string_view::npos || hasControlCharacter(value) ||
          value.substr(0, colon).find(' ') != std::string_view::npos) {
        return UsageError{"--header needs 'Name: value', got '" + std::string(value) + "'"};
      }
      hostGiven = hostGiven || equalsIgnoringCase(value.substr(0, colon), "host");
      headers.push_back(value);
    } else if (flag == "--expect") {
      if (value.empty()) return UsageError{"--expect is empty"};
      options.expect = value;
    } else if (flag == "--timeout-seconds") {
      const auto seconds = parsePositive<double>(value);
      if (!seconds) return UsageError{"--timeout-seconds needs a positive number"};
      options.timeout =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    } else {
      return UsageError{"unknown option " + std::string(flag)};
    }
  }
  if (!url) return UsageError{"--url is required"};
  if (options.requests == 0) return UsageError{"--requests is required"};
  if (options.inFlight == 0) return UsageError{"--in-flight is required"};
  std::string authority, target;
  if (auto error = parseURL(*url, options, authority, target)) return error;

  options.request = "GET " + target + " HTTP/1.1\r\n";
  // A Host given with --header replaces the URL's rather than making a second one.
  if (!hostGiven) options.request += "Host: " + authority + "\r\n";
  for (const std::string_view header : headers) {
    options.request.append(header).append("\r\n");
  }
  options.request += "\r\n";
  return std::nullopt;
}

// Reads one response into what the load looks at: the status and the body, appended to a
// string the connection keeps. Header fields are not stored, so a response costs no heap
// allocation unless its body outgrows every one before it on the connection.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(std::string& body) : body_(body) {
    body_limit(kBodyLimit);
    body_.clear();
  }

  unsigned Status() const { return status_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) body_.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code& error) override {
    return on_body_impl(data, error);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string& body_;
  unsigned status_ = 0;
};

// The run's tallies. Everything runs on the one thread of the io_context: no locks.
class Load {
 public:
  explicit Load(const Options& options) : options_(options) {
    latencies_.reserve(options.requests);
  }

  const Options& options() const { return options_; }

  // Claims the next of the N requests; false once all N were handed out.
  bool Take() {
    if (issued_ == options_.requests) return false;
    ++issued_;
    return true;
  }

  void MarkWrite(Clock::time_point at) {
    if (!firstWrite_) firstWrite_ = at;
  }

  void Finish(Clock::time_point sent, bool ok, std::string_view failure) {
    const auto now = Clock::now();
    latencies_.push_back(now - sent);
    lastResponse_ = now;
    if (ok) {
      ++ok_;
      return;
    }
    if (failures_++ == 0) {
      std::fprintf(stderr, "bench_probe_load: first failed request: %.*s\n",
                   static_cast<int>(failure.size()), failure.data());
    }
  }

  void CountReconnect() { ++reconnects_; }

  // Prints the JSON line; returns the exit status.
  int Report() {
    const long n = static_cast<long>(latencies_.size());
    if (n != options_.requests) {
      std::fprintf(stderr, "bench_probe_load: the load ended after %ld of %ld requests\n", n,
                   options_.requests);
      return kExitFailures;
    }
    std::sort(latencies_.begin(), latencies_.end());
    // Nearest rank: the smallest latency that at least p% of the requests did not exceed.
    const auto percentileMs = [&](long p) {
      const long rank = std::max(1L, (p * n + 99) / 100);
      return std::chrono::duration<double, std::milli>(latencies_[rank - 1]).count();
    };
    const double seconds =
        firstWrite_ ? std::chrono::duration<double>(lastResponse_ - *firstWrite_).count() : 0;
    std::printf(
        "{\"requests\": %ld, \"ok\": %ld, \"failures\": %ld, \"reconnects\": %ld, "
        "\"seconds\": %.6f, \"per_second\": %.2f, \"p50_ms\": %.3f, \"p90_ms\": %.3f, "
        "\"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
        n, ok_, failures_, reconnects_, seconds, seconds > 0 ? n / seconds : 0.0, percentileMs(50),
        percentileMs(90), percentileMs(99), percentileMs(100));
    if (failures_ > 0) {
      std::fprintf(stderr, "bench_probe_load: %ld of %ld requests failed\n", failures_, n);
    }
    return failures_ == 0 ? 0 : kExitFailures;
  }

 private:
  const Options& options_;
  long issued_ = 0;
  long ok_ = 0;
  long failures_ = 0;
  long reconnects_ = 0;
  std::vector<Clock::duration> latencies_;
  std::optional<Clock::time_point> firstWrite_;
  Clock::time_point lastResponse_;
};

// One keep-alive connection sending one request at a time until the N are handed out.
class Connection {
 public:
  Connection(asio::io_context& io, Load& load, const tcp::resolver::results_type& endpoints)
      : load_(load), endpoints_(endpoints), stream_(io) {}

  // Opens the connection before the load starts; reports the error, if any.
  void Open(std::optional<beast::error_code>& result) {
    stream_.expires_after(load_.options().timeout);
    stream_.async_connect(endpoints_,
                          [this, &result](beast::error_code error, auto&&) { result = error; });
  }

  void Start() { next(); }

 private:
  void next() {
    if (!load_.Take()) {
      stream_.close();
      return;
    }
    retried_ = false;
    if (stream_.socket().is_open()) {
      sent_ = Clock::now();
      send();
    } else {
      reopen();
    }
  }

  void reopen() {
    load_.CountReconnect();
    buffer_.clear();
    answered_ = 0;
    // A request that cannot reach the server is timed from the attempt; a resent one
    // keeps its first write's time.
    if (!retried_) sent_ = Clock::now();
    stream_.expires_after(load_.options().timeout);
    stream_.async_connect(endpoints_, [this](beast::error_code error, auto&&) {
      if (error) return fail("connect: " + error.message());
      sent_ = retried_ ? sent_ : Clock::now();
      send();
    });
  }

  void send() {
    load_.MarkWrite(sent_);
    parser_.emplace(body_);
    stream_.expires_after(load_.options().timeout);
    asio::async_write(stream_, asio::buffer(load_.options().request),
                      [this](beast::error_code error, std::size_t) {
                        if (error) return failOrRetry(error);
                        read();
                      });
  }

  void read() {
    http::async_read(stream_, buffer_, *parser_, [this](beast::error_code error, std::size_t) {
      if (error) return failOrRetry(error);
      ++answered_;
      const bool keepAlive = parser_->keep_alive();
      if (parser_->Status() != 200) {
        fail("status " + std::to_string(parser_->Status()), !keepAlive);
      } else if (load_.options().expect &&
                 body_.find(*load_.options().expect) == std::string::npos) {
        fail("the body lacks \"" + *load_.options().expect + "\"", !keepAlive);
      } else {
        load_.Finish(sent_, true, {});
        if (!keepAlive) stream_.close();
        next();
      }
    });
  }

  // A keep-alive connection the server closed while idle shows up as an answer that never
  // starts; any HTTP client sends a GET again on a fresh connection then, once, and so
  // does this one, timing the request from its first write.
  void failOrRetry(beast::error_code error) {
    const bool closedWhileIdle =
        answered_ > 0 && !retried_ && buffer_.size() == 0 && !parser_->got_some() &&
        (error == http::error::end_of_stream || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::broken_pipe);
    if (!closedWhileIdle) {
      const bool timedOut = error == beast::error::timeout;
      return fail(timedOut ? std::string("no answer within the timeout") : error.message());
    }
    retried_ = true;
    stream_.close();
    reopen();
  }

  void fail(std::string why, bool close = true) {
    load_.Finish(sent_, false, why);
    if (close) stream_.close();
    next();
  }

  Load& load_;
  const tcp::resolver::results_type& endpoints_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string body_;
  std::optional<AnswerParser> parser_;
  Clock::time_point sent_;
  long answered_ = 0;  // responses read since the connection was opened
  bool retried_ = false;
};

int run(const Options& options) {
  asio::io_context io(1);
  beast::error_code error;
  const auto endpoints = tcp::resolver(io).resolve(tcp::v4(), options.host, options.port, error);
  if (error) {
    std::fprintf(stderr, "bench_probe_load: cannot resolve %s: %s\n", options.host.c_str(),
                 error.message().c_str());
    return kExitUsage;
  }

  Load load(options);
  // More connections than requests would only sit idle.
  const long count = std::min(options.inFlight, options.requests);
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::optional<beast::error_code>> opened(count);
  for (long i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(io, load, endpoints));
    connections.back()->Open(opened[i]);
  }
  io.run();
  for (const auto& result : opened) {
    if (!result || *result) {
      std::fprintf(stderr, "bench_probe_load: cannot open %ld connections to %s:%s: %s\n", count,
                   options.host.c_str(), options.port.c_str(),
                   result ? result->message().c_str() : "not finished");
      return kExitFailures;
    }
  }

  io.restart();
  for (const auto& connection : connections) connection->Start();
  io.run();
  return load.Report();
}

}  // namespace

int main(int argc, char** argv) {
  return quellmark::bench::ToolMain<Options>(argc, argv, "bench_probe_load", kUsage, parseOptions,
                                             run);
}

/*
 * Holds the failure catalogue to three things: the checked-in reference page, its own consistency,
 * and what the probers really report. For the last, whole probes run over real sockets: a Peer
 * plays one scripted server on a thread of its own, probe() drives the prober on a private
 * io_context with a ProbeTrace, and the trace then yields the failure, its reason and the phases
 * reached. A Peer is listening before its constructor returns, so a probe may start at once. Its
 * destructor waits for the script, so a script has to end by itself once the client is gone.
 */
#include "probe/failure_reasons.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ip_range.h"
#include "probe/probe_context.h"
#include "probe/ssl_prober.h"
#include "probe/test_tls_server.h"

namespace quellmark::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An absolute path, so the test can run from any directory. The two parts are joined as adjacent
// literals, which requires the macro to expand to a quoted string.
constexpr const char* kPagePath = QUELLMARK_SOURCE_DIR "/docs/failure-reasons.md";

// The checked-in page is what the catalogue writes; QUELLMARK_WRITE_PAGE=1 (the
// failure-reasons-page target) writes it instead.
TEST(FailureReasonsPageTest, TheCheckedInPageIsTheCataloguesOwn) {
  const std::string page = FailureReasonsPage();
  // An empty value counts as unset. With a value, the run returns before it compares anything.
  if (const char* write = std::getenv("QUELLMARK_WRITE_PAGE"); write && *write) {
    std::ofstream(kPagePath, std::ios::binary) << page;
    return;
  }
  // Binary on both the writing and the reading side, so the comparison is byte for byte with no
  // newline translation.
  std::ifstream file(kPagePath, std::ios::binary);
  ASSERT_TRUE(file) << kPagePath;
  std::stringstream checked_in;
  checked_in << file.rdbuf();
  EXPECT_EQ(checked_in.str(), page)
      << kPagePath << " differs: cmake --build build --target failure-reasons-page";
}

TEST(FailureReasonCatalogueTest, EachEntryNamesKnownStagesInOrderAndALine) {
  const auto stages = FailureStages();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const ReasonEntry& entry : FailureReasonCatalogue()) {
    EXPECT_FALSE(entry.reason.empty());
    EXPECT_FALSE(entry.meaning.empty()) << entry.reason;
    EXPECT_EQ(entry.meaning.find('\n'), std::string_view::npos) << entry.reason;
    // The position in FailureStages() of the stage before this one; 0 lets an entry begin at any
    // stage.
    std::size_t last = 0;
    std::string_view rest = entry.stages;
    // For "resolve, connect" the separator is at 7, so "resolve" is taken and 9 characters are
    // dropped; "connect" has no separator after it, so it is taken whole and the rest becomes
    // empty.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      const std::string_view stage = rest.substr(0, comma);
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 2);
      const auto at = std::ranges::find(stages, stage);
      ASSERT_NE(at, stages.end()) << entry.reason << ": " << stage;
      const std::size_t order = static_cast<std::size_t>(at - stages.begin());
      // Equal positions pass here: a stage named twice in one entry is caught by `seen` below.
      EXPECT_GE(order, last) << entry.reason << ": " << entry.stages;
      last = order;
      // One reason listed twice at a stage would leave FindReason two entries to choose from, so
      // each pair has to be new.
      EXPECT_TRUE(seen.insert({stage, entry.reason}).second) << stage << " " << entry.reason;
      // Compares addresses: the lookup must lead to this very entry, not to another with the same
      // text.
      EXPECT_EQ(FindReason(stage, Reason(entry.reason)), &entry);
    }
  }
  // A family is found by its name, whatever its member's text.
  EXPECT_NE(FindReason("connect", OpenReason(kSystemReasons, "Connection refused")), nullptr);
  // The stage counts as well as the family: system reasons are not listed at "verify".
  EXPECT_EQ(FindReason("verify", OpenReason(kSystemReasons, "Connection refused")), nullptr);
  // A fixed reason that merely spells a member's text does not stand for the member's family.
  EXPECT_EQ(FindReason("resolve", Reason("connection refused")), nullptr);
}

// Made on the first call and never deleted, so the reference stays good for any peer's thread
// until the process ends. The first call may come from such a thread (serveTLS); the language
// makes the initialisation of a local static safe for that.
const SelfSignedLocalhost& strongCredentials() {
  static const SelfSignedLocalhost* const made = new SelfSignedLocalhost(2048);
  return *made;
}

// Below what the client's security level admits of a peer.
const SelfSignedLocalhost& weakCredentials() {
  static const SelfSignedLocalhost* const made = new SelfSignedLocalhost(1024);
  return *made;
}

// A file that holds `credentials`' certificate, for a module's ca_file.
std::string certificateFile(const SelfSignedLocalhost& credentials) {
  // TempDir ends in a separator, so the name is appended directly. Each call writes over the same
  // file.
  const std::string path = ::testing::TempDir() + "failure_reasons_ca.pem";
  FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_X509(file, credentials.certificate);
  std::fclose(file);
  return path;
}

// A peer on loopback that takes one connection, in a thread of its own, and runs its
// script on the connection's descriptor; closed once the script returns.
class Peer {
 public:
  using Script = std::function<void(int)>;

  // Binds to port 0, for which the kernel picks a free port, and reads that port back for
  // Target(). Listening begins before the thread does, so a client that connects before accept
  // runs is queued rather than refused. The thread captures `this`, so a Peer has to stay where it
  // was built; its std::thread member and its destructor rule out copies and moves.
  explicit Peer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before any client came: the script is
      // then not run.
      if (connection < 0) return;
      script(connection);
      ::close(connection);
    });
  }
  ~Peer() {
    // Ends an accept that no probe answered.
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so that accept cannot run on a descriptor number
    // already given to something else. This also waits for a running script to return.
    thread_.join();
    ::close(listener_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_;
  int port_ = 0;
  std::thread thread_;
};

// The scripts.
void closeAtOnce(int) {}

// Takes what the client sent first, so that the end it reads is a plain one rather
// than a reset for bytes left unread.
void readThenClose(int connection) {
  char discarded[4096];
  (void)::recv(connection, discarded, sizeof discarded, 0);
}

// Sends first, then waits for one read, so the connection stays open until the client has sent
// something or left. MSG_NOSIGNAL turns a write to a client already gone into an error instead of
// a SIGPIPE that would end the test process.
void sendThenClose(std::string bytes, int connection) {
  (void)::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char discarded[4096];
  (void)::recv(connection, discarded, sizeof discarded, 0);
}

// Never answers. The loop ends when the client closes (recv gives 0) or when 15 seconds pass
// without a byte (recv gives -1); that is above the longest deadline of a case, 10 seconds, so the
// probe gives up first.
void stayForAWhile(int connection) {
  char discarded[4096];
  timeval limit{15, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (::recv(connection, discarded, sizeof discarded, 0) > 0) {
  }
}

// Makes the handshake with `credentials`, reads the request, then sends `answer`
// and, with `notify`, a close_notify before the connection ends.
void serveTLSWith(const SelfSignedLocalhost& credentials, std::string answer, bool notify, int connection) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // At level 0 the server side accepts a key of any size, so the weak certificate loads here and
  // the refusal is left to the client.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_use_certificate(context, credentials.certificate);
  SSL_CTX_use_PrivateKey(context, credentials.key);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, connection);
  if (SSL_accept(ssl) == 1) {
    char request[4096];
    // A client that refuses the certificate, or that closes without a request, ends here with 0 or
    // less, and nothing is sent.
    if (SSL_read(ssl, request, sizeof request) > 0) {
      // SSL_write is not to be called with zero bytes, so an empty answer is skipped.
      if (!answer.empty()) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      // The close_notify makes the end of the stream a clean one for the client, so that the HTTP
      // reader meets a plain end of input rather than a TLS error.
      if (notify) SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
}

void serveTLS(std::string answer, bool notify, int connection) {
  serveTLSWith(strongCredentials(), std::move(answer), notify, connection);
}

// A port where nothing listens.
std::string closedTarget() {
  // Bound to port 0 so that the kernel picks a free port, whose number is read back; the socket is
  // then closed without ever having listened.
  const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(bound);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// What one failed probe left in its trace: the failure as stage and text, the Reason it carries,
// and the phases in the order the trace lists them.
struct Probed {
  std::optional<ProbeFailure> failure;
  std::optional<Reason> reason;
  std::vector<Phase> phases;
};

// Runs one probe to its end on the calling thread. The deadline counts from the making of the
// context, and a probe that succeeds is itself a test failure.
Probed probe(bool https, const std::string& target, ProbeSettings settings,
             std::chrono::milliseconds timeout) {
  ProbeTrace trace;
  asio::io_context loop;
  ProbeContext context{std::chrono::steady_clock::now() + timeout, {}, &trace};
  auto outcome = asio::co_spawn(loop,
                                https ? sslProber.ProbeHTTPS(context, target, std::move(settings))
                                      : sslProber.ProbeTCP(context, target, std::move(settings)),
                                asio::use_future);
  // Returns once the coroutine has finished, so outcome.get() below does not block; it rethrows an
  // exception that escaped the prober. The trace, the context and the target have to outlive this
  // call, since the probe uses them while it runs.
  loop.run();
  EXPECT_FALSE(outcome.get()) << target;
  Probed probed{trace.Diagnostics().failure, trace.FailedFor(), {}};
  for (const PhaseDuration& phase : trace.Diagnostics().phases)
    probed.phases.push_back(phase.phase);
  return probed;
}

// Real failures on loopback, one per way a probe commonly fails: each names the reason
// it is known by, and that reason is the catalogue's at that stage.
TEST(ProbeFailureTest, EachFailureNamesAReasonOfTheCatalogue) {
  struct Case {
    std::string name;
    bool https;
    Peer::Script script;  // none: the target is `target`
    // Empty: the peer's own address. The proxy cases give both a script and a target, the peer
    // then being the proxy.
    std::string target;
    // Changes the default settings for this case; empty leaves them as they are.
    std::function<void(ProbeSettings&)> set;
    ProbeFailure failure;
    // Ample for a probe on loopback, however busy the machine.
    std::chrono::milliseconds deadline = 10s;
  };
  using std::placeholders::_1;
  const auto starttls = [](std::string protocol) {
    return [protocol](ProbeSettings& settings) { settings.StartTLS = protocol; };
  };
  // Skips certificate verification, so that the self-signed certificate does not end the probe
  // before the HTTP stage these cases are about.
  const auto trusting = [](ProbeSettings& settings) {
    settings.TLSConfig.InsecureSkipVerify = true;
  };
  // The proxy is the case's peer (below).
  const auto through = [](std::string scheme) {
    return [scheme](ProbeSettings& settings) {
      settings.ProxyURL = config::URL{};
      settings.ProxyURL->Scheme = scheme;
    };
  };
  // Stages and texts are written out rather than taken from the constants, so a changed wording
  // shows up here. The silent peer has a deadline of 300 ms: the time runs out during the
  // handshake, which gives stage "timeout" with the phase "tls" as the reason.
  const std::vector<Case> cases = {
      {"a target without a port",
       false,
       {},
       "localhost",
       {},
       {"resolve", "missing port in address"}},
      {"a URL with a bad port", true, {}, "localhost:x", {}, {"resolve", "invalid port"}},
      {"a denied address",
       false,
       {},
       "127.0.0.1:1",
       [](ProbeSettings& settings) {
         settings.DeniedAddresses = {*config::ParseIPRange("127.0.0.0/8")};
       },
       {"resolve", "address not allowed"}},
      {"a closed port", false, {}, closedTarget(), {}, {"connect", "connection refused"}},
      {"a peer that closes after the client's hello",
       false,
       readThenClose,
       "",
       {},
       {"tls", "unexpected eof while reading"}},
      {"a peer that sends garbage",
       false,
       std::bind(sendThenClose, "SSH-2.0-OpenSSH_9.2\r\n", _1),
       "",
       {},
       {"tls", "wrong version number"}},
      {"a silent peer", false, stayForAWhile, "", {}, {"timeout", "tls"}, 300ms},
      {"an SMTP server that closes before its greeting",
       false,
       closeAtOnce,
       "",
       starttls("smtp"),
       {"starttls", "no reply matching ^220"}},
      {"a PostgreSQL server that refuses TLS",
       false,
       std::bind(sendThenClose, "N", _1),
       "",
       starttls("postgres"),
       {"starttls", "didn't match with expected bytes"}},
      {"an unknown dialogue",
       false,
       closeAtOnce,
       "",
       starttls("SMTP"),
       {"starttls", "STARTTLS is not supported"}},
      {"a self-signed certificate",
       false,
       std::bind(serveTLS, "", false, _1),
       "",
       {},
       {"verify", "self-signed certificate"}},
      {"a trusted certificate with a weak key",
       false,
       std::bind(serveTLSWith, std::cref(weakCredentials()), "", false, _1),
       "",
       [](ProbeSettings& settings) {
         settings.TLSConfig.ModuleOptions = true;
         // Trusting the certificate itself removes the self-signed error, which leaves the size of
         // the key as the thing to refuse.
         settings.TLSConfig.CAFile = certificateFile(weakCredentials());
       },
       {"verify", "EE certificate key too weak"}},
      {"an HTTP server that closes without answering",
       true,
       std::bind(serveTLS, "", true, _1),
       "",
       trusting,
       {"http", "EOF"}},
      {"an HTTP server that answers garbage",
       true,
       std::bind(serveTLS, "SSH-2.0-OpenSSH_9.2\r\n", true, _1),
       "",
       trusting,
       {"http", "malformed HTTP response"}},
      {"an HTTP server whose body ends early",
       true,
       std::bind(serveTLS, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, _1),
       "",
       trusting,
       {"http", "unexpected EOF"}},
      {"a proxy that refuses the tunnel",
       true,
       std::bind(sendThenClose, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", _1),
       "localhost:443",
       through("http"),
       {"proxy", "tunnel refused with status 407"}},
      {"a SOCKS proxy without an acceptable method",
       true,
       std::bind(sendThenClose, std::string("\x05\xff", 2), _1),
       "localhost:443",
       through("socks5"),
       {"proxy", "no acceptable authentication methods"}},
  };
  for (const Case& c : cases) {
    // A new peer for each case, as one takes a single connection. It is built in place and, at the
    // end of the iteration, waits for its thread.
    std::optional<Peer> peer;
    if (c.script) peer.emplace(c.script);
    // A case without a target must have a script, or there is no peer to ask for its address.
    std::string target = c.target.empty() ? peer->Target() : c.target;
    ProbeSettings settings;
    // The peers are reached by IP address, so the name to check the certificate against is given
    // here. The case's own changes come after it.
    settings.TLSConfig.ServerName = "localhost";
    if (c.set) c.set(settings);
    // Only now is the proxy's port known, so through() sets the scheme alone and the host is
    // filled in here.
    if (settings.ProxyURL) settings.ProxyURL->Host = peer->Target();
    const Probed probed = probe(c.https, target, std::move(settings), c.deadline);
    ASSERT_TRUE(probed.failure) << c.name;
    EXPECT_EQ(*probed.failure, c.failure) << c.name;
    ASSERT_TRUE(probed.reason) << c.name;
    // The text matched above; this asks besides that the Reason itself, which may belong to an
    // open family, is listed at the stage where it appeared.
    EXPECT_NE(FindReason(probed.failure->stage, *probed.reason), nullptr)
        << c.name << ": " << probed.reason->Entry() << " is not listed at "
        << probed.failure->stage;
    // A target refused while it is being resolved must not lead to a connection, so no later phase
    // may appear in the trace.
    if (probed.failure->stage == "resolve") {
      EXPECT_EQ(probed.phases, std::vector<Phase>{Phase::kResolve}) << c.name;
    }
  }
}

}  // namespace
}  // namespace quellmark::probe

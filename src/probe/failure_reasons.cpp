#include "probe/failure_reasons.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/gzip.h"

namespace quellmark::probe {
namespace {

constexpr std::array<std::string_view, 8> kStages = {"resolve", "connect", "proxy", "starttls",
                                                     "tls",     "verify",  "http",  "timeout"};

constexpr std::string_view kReading = "resolve, connect, proxy, starttls, tls, http";

// Written from what each site of failure sets; the page sorts it.
constexpr ReasonEntry kCatalogue[] = {
    // Any phase.
    {kSystemReasons, kReading,
     "The system's words for a failed call: a name that does not resolve, a refused or "
     "reset connection. Seen: `connection refused`, `connection reset by peer`, `broken pipe`, "
     "`host not found (authoritative)`, `network is unreachable`."},
    {reasons::kCanceled.Text(), kReading,
     "The client that asked for the probe went away, or the exporter is stopping."},
    {kPhaseReasons, "timeout",
     "The probe's deadline passed in this phase: `resolve`, `connect`, `proxy`, `starttls`, "
     "`tls` or `http`."},

    // Reading the target.
    {reasons::kMissingPort.Text(), "resolve", "The target has no `:port`."},
    {reasons::kTooManyColons.Text(), "resolve",
     "The host holds a colon outside brackets, as an IPv6 address without them."},
    {reasons::kMissingBracket.Text(), "resolve",
     "An IPv6 address opens a bracket it never closes."},
    {reasons::kUnexpectedOpeningBracket.Text(), "resolve", "A `[` stands where none may."},
    {reasons::kUnexpectedClosingBracket.Text(), "resolve", "A `]` stands where none may."},
    {reasons::kControlInAddress.Text(), "resolve", "The target holds a control character."},
    {reasons::kInvalidPort.Text(), "resolve, proxy",
     "The port is neither a number up to 65535 nor a service name."},
    {reasons::kLegacyIPv4.Text(), "resolve",
     "An IPv4 address spelled otherwise than in dotted decimal, as `127.1` or `0x7f000001`."},
    {reasons::kNoIPv4Address.Text(), "resolve",
     "The name has no IPv4 address, and the module admits no other family."},
    {reasons::kNoIPv6Address.Text(), "resolve",
     "The name has no IPv6 address, and the module admits no other family."},
    {reasons::kAddressNotAllowed.Text(), "resolve",
     "Every address of the target is in `probe_denied_addresses`; nothing was dialled."},
    {reasons::kControlInURL.Text(), "resolve", "The https target holds a control character."},
    {reasons::kInvalidCharacter.Text(), "resolve", "The host of an https target holds a space."},
    {reasons::kUnknownProxyScheme.Text(), "resolve",
     "The module's `proxy_url` has a scheme other than `http` and `socks5`."},
    {reasons::kSettingDeadline.Text(), "connect",
     "The connection closed before its deadline could be set."},

    // Reading from the peer.
    {reasons::kEOF.Text(), "proxy, starttls, tls, http",
     "The peer closed the connection before it sent anything of what was awaited."},
    {reasons::kUnexpectedEOF.Text(), "proxy, http",
     "The peer closed the connection in the middle of a message."},
    {reasons::kLineTooLong.Text(), "starttls, http",
     "A line of the server's ran past the reader's limit without its end."},

    // The proxy.
    {reasons::kProxyResponseTooLong.Text(), "proxy",
     "The HTTP proxy's answer to CONNECT ran past 64 KiB."},
    {reasons::kMalformedResponse.Text(), "proxy, http",
     "What came back is no HTTP/1.x status line, or its status is not three digits."},
    {kTunnelRefusedReasons, "proxy",
     "The HTTP proxy answered CONNECT with this status, as `407`, rather than 200."},
    {reasons::kSOCKSVersion.Text(), "proxy", "The SOCKS proxy answered in another version than 5."},
    {reasons::kSOCKSCredentialsTooLong.Text(), "proxy",
     "The proxy URL's user or password is longer than SOCKS5 carries (255 bytes)."},
    {reasons::kSOCKSAuthenticationFailed.Text(), "proxy",
     "The SOCKS proxy refused the user and password."},
    {reasons::kSOCKSNoMethod.Text(), "proxy",
     "The SOCKS proxy accepted none of the authentication methods offered."},
    {reasons::kSOCKSHostTooLong.Text(), "proxy",
     "The target's host name is longer than SOCKS5 carries (255 bytes)."},
    {reasons::kSOCKSReplies[0], "proxy",
     "The SOCKS5 proxy refused the connection with reply 1."},
    {reasons::kSOCKSReplies[1], "proxy",
     "The SOCKS5 proxy refused the connection with reply 2."},
    {reasons::kSOCKSReplies[2], "proxy",
     "The SOCKS5 proxy refused the connection with reply 3."},
    {reasons::kSOCKSReplies[3], "proxy",
     "The SOCKS5 proxy refused the connection with reply 4."},
    {reasons::kSOCKSReplies[4], "proxy",
     "The SOCKS5 proxy refused the connection with reply 5."},
    {reasons::kSOCKSReplies[5], "proxy",
     "The SOCKS5 proxy refused the connection with reply 6."},
    {reasons::kSOCKSReplies[6], "proxy",
     "The SOCKS5 proxy refused the connection with reply 7."},
    {reasons::kSOCKSReplies[7], "proxy",
     "The SOCKS5 proxy refused the connection with reply 8."},
    {reasons::kSOCKSUnknownCode.Text(), "proxy", "The SOCKS proxy's reply has a code above 8."},
    {reasons::kSOCKSUnknownAddressType.Text(), "proxy",
     "The SOCKS proxy's reply names its bound address in an unknown form."},

    // The STARTTLS dialogue.
    {kNoReplyReasons, "starttls",
     "The server ended the dialogue without a line that matches the step's pattern: `^220`, "
     "`^250(-| )STARTTLS`, `^234`, `OK` or `STARTTLS`."},
    {reasons::kBytesMismatch.Text(), "starttls",
     "The server's bytes are not those awaited, as a PostgreSQL server that refuses TLS."},
    {reasons::kStartTLSNotSupported.Text(), "starttls",
     "The module's `starttls` names no known protocol (the names are exact)."},
    {reasons::kBadPattern.Text(), "starttls",
     "A step's pattern does not compile: a fault of this program, never of the server."},

    // The TLS client and its handshake.
    {kTLSReasons, "tls, http",
     "OpenSSL's reason for the failed handshake or record. Seen: `unexpected eof while "
     "reading`, `wrong version number`, `unsupported protocol`, `sslv3 alert handshake "
     "failure`, `tlsv1 alert protocol version`, `tlsv13 alert certificate required` (`http`: "
     "a TLS 1.3 server that judges the client's certificate after the handshake)."},
    {reasons::kCannotLoadCAFile.Text(), "tls",
     "The module's `ca_file` cannot be read or holds no "
     "certificate in PEM form."},
    {reasons::kCannotLoadClientCertificate.Text(), "tls",
     "The module's `cert_file` and `key_file` cannot be read, do not match, or one is missing."},
    {reasons::kUnknownMinVersion.Text(), "tls", "The module's `min_version` names no TLS version."},
    {reasons::kUnknownMaxVersion.Text(), "tls", "The module's `max_version` names no TLS version."},
    {kCrossedVersionsReasons, "tls",
     "The module's TLS versions admit none, as "
     "`min_version TLS13 is above max_version TLS12`."},
    {reasons::kControlInServerName.Text(), "tls",
     "The module's `server_name` holds a control character."},
    {reasons::kCannotAllocateBuffers.Text(), "tls", "The memory for the connection ran out."},
    {reasons::kClosedHandshake.Text(), "tls",
     "The server ended the connection with a close_notify alert during the handshake."},
    {reasons::kUnknownError.Text(), "tls, http",
     "A handshake or record failed without a reason from OpenSSL."},
    {reasons::kRefusedRenegotiation.Text(), "tls, http",
     "The server asked for a renegotiation that the module's `renegotiation` does not admit."},
    {kVerifyReasons, "verify",
     "The server's certificates did not verify; OpenSSL's words for why. Seen: `certificate "
     "has expired`, `self-signed certificate`, `unable to get local issuer certificate`, "
     "`hostname mismatch`, `EE certificate key too weak`."},

    // The HTTP response.
    {reasons::kClosedConnection.Text(), "http",
     "The server ended the connection with a close_notify alert before the request was sent."},
    {reasons::kMalformedStatusCode.Text(), "http", "The status line's code is below 100."},
    {reasons::kMalformedHeaderLine.Text(), "http", "A header line without a name and a colon."},
    {reasons::kBadContentLength.Text(), "http",
     "A `Content-Length` that is no number, or two that differ."},
    {reasons::kUnsupportedTransferEncoding.Text(), "http",
     "A `Transfer-Encoding` other than `chunked`."},
    {reasons::kBadChunkLength.Text(), "http", "A chunk's size is no hexadecimal number."},
    {reasons::kMalformedChunked.Text(), "http", "A chunk is not followed by its line end."},
    {kZlibReasons, "http",
     "A gzip body that does not decode; zlib's words, as `incorrect header check`."},
};

std::vector<std::string_view> stagesOf(const ReasonEntry& entry) {
  std::vector<std::string_view> stages;
  std::string_view rest = entry.stages;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    stages.push_back(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 2);
  }
  return stages;
}

std::size_t stageOrder(std::string_view stage) {
  return static_cast<std::size_t>(std::ranges::find(kStages, stage) - kStages.begin());
}

// Reasons sort as words, a family by its name within the brackets.
std::string sortKey(std::string_view reason) {
  if (reason.starts_with('<')) reason.remove_prefix(1);
  return ToLowerASCII(reason);
}

// A cell of a Markdown table: a family's name in angle brackets would read as HTML.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Reason TLSReason(std::string_view text) {
  if (text.empty() || ContainsASCIIControl(text)) return reasons::kUnknownError;
  return OpenReason(kTLSReasons, text);
}

Reason VerifyReason(long code) {
  return Reason(kVerifyReasons, X509_verify_cert_error_string(code));
}

std::span<const std::string_view> FailureStages() { return kStages; }

std::span<const ReasonEntry> FailureReasonCatalogue() { return kCatalogue; }

const ReasonEntry* FindReason(std::string_view stage, const Reason& reason) {
  for (const ReasonEntry& entry : kCatalogue) {
    if (entry.reason == reason.Entry() && std::ranges::count(stagesOf(entry), stage) > 0) {
      return &entry;
    }
  }
  return nullptr;
}

std::string FailureReasonsPage() {
  std::vector<const ReasonEntry*> rows;
  for (const ReasonEntry& entry : kCatalogue) rows.push_back(&entry);
  std::ranges::stable_sort(rows, [](const ReasonEntry* a, const ReasonEntry* b) {
    const std::size_t first_a = stageOrder(stagesOf(*a).front());
    const std::size_t first_b = stageOrder(stagesOf(*b).front());
    if (first_a != first_b) return first_a < first_b;
    return sortKey(a->reason) < sortKey(b->reason);
  });
  std::string page =
      "<!-- Written from src/probe/failure_reasons.cpp; do not edit. After a change there,\n"
      "     cmake --build build --target failure-reasons-page\n"
      "     writes it again (the probe tests fail while it differs). -->\n"
      "# Failure reasons\n"
      "\n"
      "In the per-target mode a failed probe is exported as\n"
      "`ssl_probe_failure_info{stage,reason}`, and the status page and the story of a probe\n"
      "(`/probe?debug=true`) show the same pair. `stage` is where the probe failed: a phase\n"
      "(`resolve`, `connect`, `proxy`, `starttls`, `tls`, `http`), `verify` when the\n"
      "handshake failed on the server's certificates, or `timeout` when the deadline passed.\n"
      "`reason` is one of the texts below, which never hold an address, a port or another\n"
      "value of one probe. A reason in angle brackets is a family: its text comes from the\n"
      "system, OpenSSL or zlib, or holds a value from a short list, and the members seen in\n"
      "practice are named.\n"
      "\n"
      "| stage | reason | meaning |\n"
      "|---|---|---|\n";
  for (const ReasonEntry* entry : rows) {
    page += "| " + cell(entry->stages) + " | " + cell(entry->reason) + " | " +
            cell(entry->meaning) + " |\n";
  }
  return page;
}

}  // namespace quellmark::probe

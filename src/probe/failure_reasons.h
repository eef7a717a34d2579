// The reasons a failed probe can name (ProbeFailure's `reason`), where each is found
// and what it means: one table, which the reference page docs/failure-reasons.md is
// written from. Every error a prober makes carries one of these, set where the failure
// is made; nothing reads a reason out of a message.
#ifndef QUELLMARK_PROBE_FAILURE_REASONS_H_
#define QUELLMARK_PROBE_FAILURE_REASONS_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::probe {

// The open families, beside kSystemReasons and kZlibReasons of the base folder. Each
// names a few members, and none a value of one probe.
// OpenSSL's reason for a failed handshake or record (TLSReason).
inline constexpr std::string_view kTLSReasons = "<OpenSSL reason>";
// OpenSSL's words for a verification error code (VerifyReason).
inline constexpr std::string_view kVerifyReasons = "<verification error>";
// The phase in which the deadline passed, the reason of stage "timeout".
inline constexpr std::string_view kPhaseReasons = "<phase>";
// A dialogue step whose pattern no line of the server matched.
inline constexpr std::string_view kNoReplyReasons = "no reply matching <pattern>";
// A proxy that answered CONNECT with a status other than 200.
inline constexpr std::string_view kTunnelRefusedReasons = "tunnel refused with status <code>";
// A module whose min_version is above its max_version.
inline constexpr std::string_view kCrossedVersionsReasons =
    "min_version <version> is above max_version <version>";

// OpenSSL's reason `text` for the last failure, lowered as OpenReason does; a failure
// without one is kUnknownError.
Reason TLSReason(std::string_view text);
// OpenSSL's words for the verification error `code`, as they are.
Reason VerifyReason(long code);

namespace reasons {

// The deadline passed: the trace makes it a failure of stage "timeout" whose reason
// is the running phase (kPhaseReasons).
inline constexpr Reason kDeadlinePassed{kPhaseReasons};
inline constexpr Reason kCanceled{"operation was canceled"};
inline constexpr Reason kUnknownError{"unknown error"};

// Reading the target.
inline constexpr Reason kMissingPort{"missing port in address"};
inline constexpr Reason kTooManyColons{"too many colons in address"};
inline constexpr Reason kMissingBracket{"missing ']' in address"};
inline constexpr Reason kUnexpectedOpeningBracket{"unexpected '[' in address"};
inline constexpr Reason kUnexpectedClosingBracket{"unexpected ']' in address"};
inline constexpr Reason kControlInAddress{"invalid control character in address"};
inline constexpr Reason kInvalidPort{"invalid port"};
inline constexpr Reason kLegacyIPv4{"IPv4 address not in dotted decimal"};
inline constexpr Reason kNoIPv4Address{"no IPv4 address"};
inline constexpr Reason kNoIPv6Address{"no IPv6 address"};
inline constexpr Reason kAddressNotAllowed{"address not allowed"};
inline constexpr Reason kControlInURL{"invalid control character in URL"};
inline constexpr Reason kInvalidCharacter{"invalid character"};
inline constexpr Reason kUnknownProxyScheme{"unknown scheme"};

inline constexpr Reason kSettingDeadline{"error setting deadline"};

// Reading from the peer, in any dialogue.
inline constexpr Reason kEOF{"EOF"};
inline constexpr Reason kUnexpectedEOF{"unexpected EOF"};
inline constexpr Reason kLineTooLong{"line too long"};

// The proxy.
inline constexpr Reason kProxyResponseTooLong{"proxy response too long"};
inline constexpr Reason kMalformedResponse{"malformed HTTP response"};
inline constexpr Reason kSOCKSVersion{"unexpected protocol version"};
inline constexpr Reason kSOCKSCredentialsTooLong{"invalid username/password"};
inline constexpr Reason kSOCKSAuthenticationFailed{"username/password authentication failed"};
inline constexpr Reason kSOCKSNoMethod{"no acceptable authentication methods"};
inline constexpr Reason kSOCKSHostTooLong{"host name too long"};
inline constexpr Reason kSOCKSUnknownCode{"unknown code"};
inline constexpr Reason kSOCKSUnknownAddressType{"unknown address type"};
// The SOCKS5 replies that refuse a connection, by their code from 1 on. Texts, not
// Reasons: GCC 12 with -fsanitize=undefined cannot make an array of Reasons constant.
inline constexpr std::string_view kSOCKSReplies[] = {
    "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable",          "host unreachable",
    "connection refused",           "TTL expired",
    "command not supported",        "address type not supported",
};

// The STARTTLS dialogue.
inline constexpr Reason kStartTLSNotSupported{"STARTTLS is not supported"};
inline constexpr Reason kBytesMismatch{"didn't match with expected bytes"};
inline constexpr Reason kBadPattern{"error parsing regexp"};

// The TLS client and its handshake.
inline constexpr Reason kCannotLoadCAFile{"cannot load CA file"};
inline constexpr Reason kCannotLoadClientCertificate{"cannot load client certificate"};
inline constexpr Reason kUnknownMinVersion{"unknown min_version"};
inline constexpr Reason kUnknownMaxVersion{"unknown max_version"};
inline constexpr Reason kControlInServerName{"invalid control character in server name"};
inline constexpr Reason kCannotAllocateBuffers{"cannot allocate buffers"};
inline constexpr Reason kClosedHandshake{"the peer closed the handshake"};
inline constexpr Reason kClosedConnection{"the peer has closed the connection"};
inline constexpr Reason kRefusedRenegotiation{"renegotiation requested by the server refused"};

// The HTTP response.
inline constexpr Reason kMalformedHeaderLine{"malformed MIME header line"};
inline constexpr Reason kMalformedStatusCode{"malformed HTTP status code"};
inline constexpr Reason kBadContentLength{"bad Content-Length"};
inline constexpr Reason kUnsupportedTransferEncoding{"unsupported transfer encoding"};
inline constexpr Reason kBadChunkLength{"invalid byte in chunk length"};
inline constexpr Reason kMalformedChunked{"malformed chunked encoding"};

}  // namespace reasons

// One entry of the catalogue: a fixed reason, or an open family.
struct ReasonEntry {
  std::string_view reason;   // the fixed reason's text, or the family's name
  std::string_view stages;   // the stages that show it, in probe order, "resolve, connect"
  std::string_view meaning;  // one line; a family's names the members seen
};

// The stages in the order a probe reaches them: the phases, then "verify" after "tls",
// and "timeout", which any phase may end in.
std::span<const std::string_view> FailureStages();

// Every reason the probers set.
std::span<const ReasonEntry> FailureReasonCatalogue();

// The entry of `reason` when the catalogue lists it at `stage`, else none.
const ReasonEntry* FindReason(std::string_view stage, const Reason& reason);

// The reference page: a short introduction, then the catalogue as one table, by stage
// (an entry's first) in probe order, then by reason.
std::string FailureReasonsPage();

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_FAILURE_REASONS_H_

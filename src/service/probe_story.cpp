/*
 * Renders the result of one probe as plain text, and joins such texts into an answer of bounded
 * size. ProbeStory writes its sections in a fixed order and leaves OpenSSL's objects to small
 * helpers, which put a word such as "none" or "unreadable" where a value is missing or cannot be
 * converted, so that one bad field does not cost the rest. StoryAnswer splits each finished story
 * into lines and keeps or counts each one; Take adds the closing note and resets it.
 */
#include "service/probe_story.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "base/format.h"
#include "metrics/ocsp_response.h"
#include "probe/probe_trace.h"

namespace quellmark::service {
namespace {

using BIOHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The data pointer leads into the BIO's own buffer, so the text is copied out before the caller's
// handle frees it. Nothing written gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// RFC 2253 form with control bytes escaped and UTF-8 kept as it is.
std::string nameText(const X509_NAME* name) {
  BIOHandle bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

std::string timeText(const ASN1_TIME* time) {
  if (time == nullptr) return "none";
  BIOHandle bio(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print_ex(bio.get(), time, ASN1_DTFLGS_ISO8601);
  return bioText(bio.get());
}

// The number and its hex text are separate allocations, freed after the text is copied. Digits
// come in whole bytes, so serial 10 reads "0A" and 4096 reads "1000".
std::string serialText(const X509& certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(&certificate), nullptr);
  if (number == nullptr) return "unreadable";
  char* hex = BN_bn2hex(number);
  std::string text = hex != nullptr ? hex : "unreadable";
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

std::string fingerprint(const X509& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(&certificate, EVP_sha256(), digest, &length) != 1) return "unreadable";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Two digits per byte with colons between: the 32 bytes of SHA-256 give 64 digits and 31 colons,
  // 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

void appendCertificate(std::string& out, std::size_t index, const X509& certificate) {
  out += Sprintf("  [%d] subject:    %s\n", index, nameText(X509_get_subject_name(&certificate)));
  out += Sprintf("      issuer:     %s\n", nameText(X509_get_issuer_name(&certificate)));
  out += Sprintf("      serial:     %s\n", serialText(certificate));
  out += Sprintf("      not before: %s\n", timeText(X509_get0_notBefore(&certificate)));
  out += Sprintf("      not after:  %s\n", timeText(X509_get0_notAfter(&certificate)));
  out += Sprintf("      SHA-256:    %s\n", fingerprint(certificate));
}

// The order of the tests decides: an error wins over any chain found, and a success with neither
// error nor chain can only be told as a skipped verification. What remains is a probe that failed
// without a verification result.
std::string verificationText(const probe::ProbeResult& result,
                             const probe::ProbeDiagnostics& diagnostics) {
  if (!diagnostics.verify_error.empty()) return "failed: " + diagnostics.verify_error;
  if (!diagnostics.verified.empty()) return "succeeded";
  if (result.Success) return "skipped (insecure_skip_verify)";
  return "not reached";
}

std::string ocspText(const std::string& der) {
  if (der.empty()) return "none stapled";
  const auto response = metrics::ParseOCSPResponse(der);
  if (!response) return "stapled, unreadable: " + response.error().message();
  static constexpr const char* kStatuses[] = {"good", "revoked", "unknown"};
  const int status = response->status;
  // The range check guards the table index; a status outside 0 to 2 reads "other".
  return Sprintf("stapled, status %s", status >= 0 && status <= 2 ? kStatuses[status] : "other");
}

}  // namespace

std::string ProbeStory(std::string_view target, std::string_view module,
                       const probe::ProbeResult& result, std::string_view metrics,
                       std::string_view address) {
  const probe::ProbeDiagnostics& diagnostics = *result.Diagnostics;
  std::string out = address.empty()
                        ? Sprintf("Probe of %q with module %q\n\n", target, module)
                        : Sprintf("Probe of %q at %s with module %q\n\n", target, address, module);
  for (const std::string& line : diagnostics.story) out += line + "\n";

  out += Sprintf("\nCertificates sent: %d\n", diagnostics.sent.size());
  for (std::size_t i = 0; i < diagnostics.sent.size(); ++i) {
    appendCertificate(out, i, *diagnostics.sent[i]);
  }
  out += Sprintf("Verified chains: %d\n", diagnostics.verified.size());
  for (std::size_t i = 0; i < diagnostics.verified.size(); ++i) {
    out += Sprintf("  chain %d:\n", i);
    for (const probe::Certificate& certificate : diagnostics.verified[i]) {
      out += Sprintf("    %s\n", nameText(X509_get_subject_name(certificate.get())));
    }
  }
  out += "Verification: " + verificationText(result, diagnostics) + "\n";
  // This line stays open: each problem follows after a space, and the line break comes with the
  // OCSP text below.
  out += "Chain problems:";
  if (diagnostics.problems.empty()) out += " none";
  for (const std::string& problem : diagnostics.problems) out += " " + problem;
  out += "\nOCSP response: " + ocspText(result.OCSPResponse) + "\n";
  // The outcome told here follows the recorded failure, not `result.Success`.
  if (const auto& failure = diagnostics.failure) {
    out += Sprintf("Outcome: failed at %s: %s\n", failure->stage, failure->reason);
  } else {
    out += "Outcome: success\n";
  }
  out += "\nMetrics:\n";
  out += metrics;
  return out;
}

void StoryAnswer::Add(std::string_view story) {
  // The separator goes through line() like any other text, so it counts against the limit and
  // among the lines left out. It makes a blank line only when the story before it ended with a
  // line break.
  if (stories_++ > 0) line("\n");
  while (!story.empty()) {
    const std::size_t end = story.find('\n');
    // The line break belongs to its line; a last line without one is taken as it is.
    const std::size_t length = end == std::string_view::npos ? story.size() : end + 1;
    line(story.substr(0, length));
    story.remove_prefix(length);
  }
}

void StoryAnswer::line(std::string_view text) {
  // Once one line is left out, the first test refuses all later ones, even those that would fit. A
  // line that fills the limit exactly is kept.
  if (left_out_lines_ == 0 && text_.size() + text.size() <= limit_) {
    text_ += text;
    return;
  }
  ++left_out_lines_;
  left_out_bytes_ += text.size();
}

// The limit holds for the kept lines; the closing note is added on top of it.
std::string StoryAnswer::Take() {
  if (left_out_lines_ > 0) {
    const bool one = left_out_lines_ == 1;
    text_ += Sprintf("%d more %s (%d more bytes) of this answer %s not kept\n", left_out_lines_,
                     one ? "line" : "lines", left_out_bytes_, one ? "was" : "were");
  }
  std::string taken = std::move(text_);
  *this = StoryAnswer(limit_);
  return taken;
}

}  // namespace quellmark::service

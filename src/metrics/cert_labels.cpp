/*
 * Reads a parsed certificate through OpenSSL and turns it into label text, an identity and Unix
 * seconds. Names, addresses and serials first become plain strings of whatever bytes the
 * certificate holds; labelValues makes them valid UTF-8 as its last step, while contains and uniq
 * compare the strings before that step. The functions share no state and leave the certificate as
 * it was. What OpenSSL allocates on the way is copied into standard strings and released here.
 */
#include "metrics/cert_labels.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/ip_text.h"
#include "base/quote.h"

namespace quellmark::metrics {
namespace {

// The name's text: BMP and Universal strings are re-encoded as UTF-8, every other
// string type is taken byte for byte.
std::string stringText(const ASN1_STRING* value) {
  const int type = ASN1_STRING_type(value);
  if (type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative length means the conversion failed and there is no buffer to free. The value
    // becomes empty text, which still takes its place in a joined list.
    if (length < 0) return "";
    std::string text(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
  }
  // The length is passed along because an ASN.1 string may hold zero bytes and need not end in
  // one.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     ASN1_STRING_length(value));
}

// Text that is already valid is copied whole. Otherwise the loop copies what decodes and puts one
// U+FFFD for a byte that does not: in "Caf\xE9 CA" the byte E9 is replaced alone and the space
// after it is kept.
std::string validUTF8(std::string_view text) {
  if (IsValidUTF8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    char32_t code_point;
    std::size_t length = DecodeUTF8(text, code_point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // DecodeUTF8 consumed nothing, so one byte is stepped over by hand; without this the loop
      // would not end.
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

// Every value of attribute `nid` in `name`, in order.
std::vector<std::string> nameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> values;
  if (name == nullptr) return values;
  // The search starts after the index it is given, so -1 covers entry 0 and passing i back finds
  // the next match. A negative result ends it.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    values.push_back(stringText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return values;
}

// A name with several common names shows the last, as later attributes override.
std::string commonName(const X509_NAME* name) {
  std::vector<std::string> names = nameValues(name, NID_commonName);
  return names.empty() ? "" : names.back();
}

// The decimal digits of a big-endian magnitude, by repeated division by 10^9. Serial
// numbers are at most 20 bytes by the rules and rarely much more; a longer one goes to
// OpenSSL's conversion, which is quadratic in fewer steps.
constexpr int kMaxDirectSerialBytes = 64;

// Needs a length of at most kMaxDirectSerialBytes; an empty magnitude gives "0". The bytes 01 00
// 00 00 00 (2^32) become the limbs {0, 1}. The first division leaves {4, 0} with remainder
// 294967296, written as nine digits; the second leaves nothing with remainder 4, so the text is
// "4294967296".
std::string decimalText(const unsigned char* bytes, int length) {
  std::uint32_t limbs[kMaxDirectSerialBytes / 4 + 1];
  int count = 0;
  for (int end = length; end > 0; end -= 4) {  // least significant limb first
    std::uint32_t limb = 0;
    // The top limb takes the one to four bytes that remain: of five bytes, the first limb reads
    // bytes 1 to 4 and the second reads byte 0 alone.
    for (int i = std::max(0, end - 4); i < end; ++i) limb = limb << 8 | bytes[i];
    limbs[count++] = limb;
  }
  // A byte is below 1000, so three digits per byte are enough. The text is filled from the back,
  // since division yields the lowest digits first.
  char digits[kMaxDirectSerialBytes * 3 + 9];
  char* out = std::end(digits);
  while (count > 0 && limbs[count - 1] == 0) --count;
  do {
    std::uint64_t remainder = 0;
    for (int i = count - 1; i >= 0; --i) {
      const std::uint64_t value = remainder << 32 | limbs[i];
      // The quotient fits 32 bits because the remainder carried in is below 10^9, which keeps
      // value below 10^9 * 2^32.
      limbs[i] = static_cast<std::uint32_t>(value / 1'000'000'000);
      remainder = value % 1'000'000'000;
    }
    while (count > 0 && limbs[count - 1] == 0) --count;
    // While limbs remain, a group is padded to nine digits: 1000000000 first gives nine zeros,
    // then "1". The last group stops at its highest nonzero digit, and the test for i == 0 lets
    // zero itself be written.
    for (int i = 0; i < 9 && (count > 0 || remainder != 0 || i == 0); ++i) {
      *--out = static_cast<char>('0' + remainder % 10);
      remainder /= 10;
    }
  } while (count > 0);
  return std::string(out, std::end(digits));
}

std::string serialText(const X509& cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(&cert);
  if (serial == nullptr) return "<nil>";
  const int length = ASN1_STRING_length(serial);
  if (length <= kMaxDirectSerialBytes) {
    std::string text = decimalText(ASN1_STRING_get0_data(serial), length);
    // The bytes hold the magnitude and the ASN.1 type holds the sign. Zero gets no minus even
    // under the negative type.
    if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER && text != "0") text.insert(0, 1, '-');
    return text;
  }
  // The conversion to BIGNUM applies the sign itself, so none is added on this path. The smart
  // pointer frees the number on the early return too.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!number) return "<nil>";
  char* decimal = BN_bn2dec(number.get());
  if (decimal == nullptr) return "<nil>";
  std::string text(decimal);
  OPENSSL_free(decimal);
  return text;
}

// Values are not escaped: {"Ops", "Web, Edge"} becomes "Ops,Web, Edge".
std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    // Addresses are compared, not contents, so a value equal to the first still gets its comma and
    // {"", "a"} gives ",a".
    if (&value != &values.front()) text += ',';
    text += value;
  }
  return text;
}

std::string ipText(const ASN1_OCTET_STRING* address) {
  const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(address)),
                               ASN1_STRING_length(address));
  if (auto text = IPAddressText(bytes)) return std::move(*text);
  // Not an address; shown in hex so the entry stays visible and distinct.
  return Sprintf("?%x", bytes);
}

struct AltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ips;
  std::vector<std::string> emails;
};

// OpenSSL returns null when the extension is absent or cannot be decoded, and the three lists then
// stay empty. Otherwise the decoded list belongs to the caller, so the entries are copied out
// before it is freed.
AltNames altNames(const X509& cert) {
  AltNames names;
  auto* general_names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  if (general_names == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general_names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general_names, i);
    switch (name->type) {
      case GEN_DNS:
        names.dns_names.push_back(stringText(name->d.dNSName));
        break;
      case GEN_IPADD:
        names.ips.push_back(ipText(name->d.iPAddress));
        break;
      case GEN_EMAIL:
        names.emails.push_back(stringText(name->d.rfc822Name));
        break;
      // Other kinds of name, such as URIs, have no label and are passed over.
      default:
        break;
    }
  }
  GENERAL_NAMES_free(general_names);
  return names;
}

}  // namespace

std::vector<std::string> labelValues(const X509& cert) {
  AltNames names = altNames(cert);
  std::vector<std::string> values = {
      serialText(cert),
      commonName(X509_get_issuer_name(&cert)),
      commonName(X509_get_subject_name(&cert)),
      joined(names.dns_names),
      joined(names.ips),
      joined(names.emails),
      joined(nameValues(X509_get_subject_name(&cert), NID_organizationalUnitName)),
  };
  // Done after joining, which is equivalent: the comma is ASCII, so it cannot complete a sequence
  // broken at the end of one value or let the next value do so.
  for (std::string& value : values) value = validUTF8(value);
  return values;
}

std::string ipAddresses(const X509& cert) { return joined(altNames(cert).ips); }

bool contains(const probe::CertificateChain& certs, const X509& cert) {
  const std::string serial = serialText(cert);
  const std::string issuer = commonName(X509_get_issuer_name(&cert));
  for (const probe::Certificate& other : certs) {
    if (serialText(*other) == serial && commonName(X509_get_issuer_name(other.get())) == issuer) {
      return true;
    }
  }
  return false;
}

probe::CertificateChain uniq(const probe::CertificateChain& certs) {
  // Each identity worked out once: a peer may send hundreds of certificates.
  std::set<std::pair<std::string, std::string>> seen;
  probe::CertificateChain kept;
  for (const probe::Certificate& cert : certs) {
    // emplace reports true just for the first certificate of an identity, so that one is kept and
    // later ones are dropped.
    if (seen.emplace(serialText(*cert), commonName(X509_get_issuer_name(cert.get()))).second) {
      kept.push_back(cert);
    }
  }
  return kept;
}

std::optional<std::int64_t> unixSeconds(const ASN1_TIME& time) {
  std::tm fields{};
  if (ASN1_TIME_to_tm(&time, &fields) != 1) return std::nullopt;
  using namespace std::chrono;
  // A tm counts years from 1900 and months from 0. Going through sys_days keeps the result in UTC,
  // where mktime would apply the local time zone.
  const sys_days day = year_month_day(year(fields.tm_year + 1900), month(fields.tm_mon + 1),
                                      std::chrono::day(fields.tm_mday));
  // Days before 1970 are negative and the time of day is added forwards: 1969-12-31 23:59:59 is
  // -86400 + 86399 = -1. The 64-bit factor keeps the product for distant years from overflowing.
  return day.time_since_epoch().count() * std::int64_t{86400} + fields.tm_hour * 3600 +
         fields.tm_min * 60 + fields.tm_sec;
}

}  // namespace quellmark::metrics

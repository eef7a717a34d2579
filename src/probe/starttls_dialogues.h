// The STARTTLS dialogues: for each protocol, the plain-text steps that ask a server
// to switch to TLS. Kept as data so that a protocol is one entry, not code.
#ifndef QUELLMARK_PROBE_STARTTLS_DIALOGUES_H_
#define QUELLMARK_PROBE_STARTTLS_DIALOGUES_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark::probe {

// One step. Whatever is set is carried out in the order of the fields below
// (which is not their declaration order): expect, expectBytes, send, sendBytes.
struct queryResponse {
  std::string expect;       // a pattern that a line from the server must match
  std::string send;         // a line to send; CR LF is added on the wire
  std::string sendBytes;    // bytes to send as they are
  std::string expectBytes;  // bytes the server must send next, exactly
};

using DialogueTable = std::map<std::string, std::vector<queryResponse>, std::less<>>;

// The table, keyed by protocol name (looked up exactly, case-sensitively). Built on
// first use, never changed nor destroyed; safe to read from any thread.
const DialogueTable& StartTLSDialogues();

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_STARTTLS_DIALOGUES_H_

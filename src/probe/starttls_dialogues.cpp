/*
 * Keeps the STARTTLS exchanges as data. Each helper fills one field of a step, so an entry reads
 * in the order of the conversation.
 */
#include "probe/starttls_dialogues.h"

namespace quellmark::probe {
namespace {

queryResponse expect(std::string pattern) {
  queryResponse step;
  step.expect = std::move(pattern);
  return step;
}

queryResponse send(std::string line) {
  queryResponse step;
  step.send = std::move(line);
  return step;
}

queryResponse sendBytes(std::string bytes) {
  queryResponse step;
  step.sendBytes = std::move(bytes);
  return step;
}

queryResponse expectBytes(std::string bytes) {
  queryResponse step;
  step.expectBytes = std::move(bytes);
  return step;
}

DialogueTable* newDialogueTable() {
  using namespace std::string_literals;
  // An awaited pattern passes over lines that do not match: in smtp, 250 lines left after the
  // STARTTLS one are skipped while waiting for ^220. The postgres bytes need the s suffix, since a
  // plain literal would end at its first NUL and give an empty string.
  return new DialogueTable{
      {"smtp",
       {expect("^220"), send("EHLO prober"), expect("^250(-| )STARTTLS"), send("STARTTLS"),
        expect("^220")}},
      {"ftp", {expect("^220"), send("AUTH TLS"), expect("^234")}},
      {"imap",
       {expect("OK"), send(". CAPABILITY"), expect("STARTTLS"), expect("OK"), send(". STARTTLS"),
        expect("OK")}},
      // The SSLRequest message: length 8, then the request code 80877103. A server
      // willing to speak TLS answers with the single byte S.
      {"postgres", {sendBytes("\x00\x00\x00\x08\x04\xd2\x16\x2f"s), expectBytes("S")}},
      {"pop3", {expect("OK"), send("STLS"), expect("OK")}},
  };
}

}  // namespace

const DialogueTable& StartTLSDialogues() {
  // The static pointer is set once even when threads race to it.
  static const DialogueTable* const table = newDialogueTable();
  return *table;
}

}  // namespace quellmark::probe

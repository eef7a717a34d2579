/*
 * Pins the dialogue table entry by entry, so that a change to what is sent or awaited must be made
 * here too. Steps are turned into short strings, which makes a failed comparison readable.
 */
#include "probe/starttls_dialogues.h"

#include <gtest/gtest.h>

namespace quellmark::probe {
namespace {

using namespace std::string_literals;

// A step as "kind:value", which reads like the dialogue it is part of.
std::vector<std::string> describe(const std::vector<queryResponse>& steps) {
  std::vector<std::string> described;
  for (const queryResponse& step : steps) {
    std::string text;
    const auto add = [&](std::string_view kind, const std::string& value) {
      // Unset fields leave no trace in the text. A step with two fields set would give one string
      // with a space between its parts, and so differ from two separate steps.
      if (value.empty()) return;
      if (!text.empty()) text += " ";
      text += std::string(kind) + ":" + value;
    };
    add("expect", step.expect);
    add("send", step.send);
    add("sendBytes", step.sendBytes);
    add("expectBytes", step.expectBytes);
    described.push_back(text);
  }
  return described;
}

TEST(StartTLSDialoguesTest, Contents) {
  using Steps = std::vector<std::string>;
  const DialogueTable& table = StartTLSDialogues();
  // The count makes a newly added protocol fail here until the test covers it.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(describe(table.at("smtp")),
            (Steps{"expect:^220", "send:EHLO prober", "expect:^250(-| )STARTTLS", "send:STARTTLS",
                   "expect:^220"}));
  EXPECT_EQ(describe(table.at("ftp")), (Steps{"expect:^220", "send:AUTH TLS", "expect:^234"}));
  EXPECT_EQ(describe(table.at("imap")), (Steps{"expect:OK", "send:. CAPABILITY", "expect:STARTTLS",
                                               "expect:OK", "send:. STARTTLS", "expect:OK"}));
  // The s suffix keeps the NUL bytes; without it the expected text would stop right after the
  // colon.
  EXPECT_EQ(describe(table.at("postgres")),
            (Steps{"sendBytes:\x00\x00\x00\x08\x04\xd2\x16\x2f"s, "expectBytes:S"}));
  EXPECT_EQ(describe(table.at("pop3")), (Steps{"expect:OK", "send:STLS", "expect:OK"}));
}

TEST(StartTLSDialoguesTest, LookupIsExact) {
  const DialogueTable& table = StartTLSDialogues();
  // Near misses in case, spacing and length: none may fall back to a similar key.
  for (const char* name : {"SMTP", "Smtp", "smtp ", "", "postgresql", "imaps"}) {
    EXPECT_EQ(table.find(std::string_view(name)), table.end()) << name;
  }
}

}  // namespace
}  // namespace quellmark::probe

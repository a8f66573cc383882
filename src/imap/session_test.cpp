// The session's commands and its LOGOUT rule against a server played from memory.
#include "imap/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/memory_stream.h"
#include "support/log_capture.h"

namespace zavrin::imap {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct Played {
  Result<ValidationCodes> codes;
  std::string sent;  // what the client wrote
};

Played play(const std::string& server, std::vector<std::string> domains = {"a.example"},
            const std::string& password = "secret", bool debug = false) {
  auto sent = std::make_shared<std::string>();
  Result<Transport> transport = MemoryTransport(server, sent, TransportBounds{});
  if (!transport) return {std::move(transport).error(), ""};
  Result<std::unique_ptr<Session>> session = Session::Start(std::move(*transport), debug, "memory");
  if (!session) return {std::move(session).error(), *sent};
  FetchOptions options;
  options.username = "user";
  options.password = password;
  options.domains = std::move(domains);
  Result<ValidationCodes> codes =
      CollectCodes(**session, options, std::chrono::steady_clock::now(), [](auto) {});
  return {std::move(codes), *sent};
}

const std::string kGreeting = "* OK ready\r\n";
const std::string kLoggedIn = "1 OK Logged in\r\n";
const std::string kSelected = "* 1 EXISTS\r\n2 OK [READ-WRITE] Select completed\r\n";

const std::string kEnvelope =
    "ENVELOPE (\"Sun, 20 Dec 2026 12:00:00 +0000\" \"s\" NIL NIL NIL NIL NIL NIL NIL NIL)";

// The answer to the description of the mails `uids` (each of `size` bytes), command tag 4.
std::string described(std::initializer_list<int> uids, size_t size) {
  std::string out;
  for (int uid : uids) {
    out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
           std::to_string(size) + " " + kEnvelope + ")\r\n";
  }
  return out + "4 OK Fetch completed\r\n";
}

TEST(Session, SearchesDescribesAndFetchesTheWholeMailsThenLogsOut) {
  const std::string mail =
      "Subject: ZAVRIN - DNS Change Validation\r\nDate: Sun, 20 Dec 2026 12:00:00 +0000\r\n\r\n"
      "a.example. IN TXT &quot;Z1&quot;\r\n";
  // Mail 2 and 7 are gone by the time they are described; 3 brings a flag update only.
  const std::string describe = "* 1 FETCH (UID 1 RFC822.SIZE " + std::to_string(mail.size()) + " " +
                               kEnvelope + ")\r\n* 3 FETCH (FLAGS (\\Seen))\r\n" +
                               "4 OK Fetch completed\r\n";
  const std::string fetched = "* 1 FETCH (UID 1 FLAGS (\\Seen) " + kEnvelope + " BODY[] {" +
                              std::to_string(mail.size()) + "}\r\n" + mail +
                              ")\r\n* 3 FETCH (FLAGS (\\Seen))\r\n5 OK Fetch completed\r\n";
  Played p = play(kGreeting + kLoggedIn + kSelected + "* SEARCH 1 2 3 7\r\n3 OK done\r\n" +
                  describe + fetched);
  ASSERT_TRUE(p.codes.ok()) << p.codes.error().message();
  EXPECT_EQ(p.codes->at("a.example").Code, "Z1");
  EXPECT_EQ(p.sent,
            "1 LOGIN user secret\r\n2 SELECT INBOX\r\n"
            "3 UID SEARCH HEADER Subject \"ZAVRIN - DNS Change Validation\"\r\n"
            "4 UID FETCH 1:3,7 (UID ENVELOPE RFC822.SIZE)\r\n"
            "5 UID FETCH 1 (ENVELOPE FLAGS BODY[])\r\n6 LOGOUT\r\n");
}

// Attributes the session does not use, in forms that are easy to misread: read over whole.
TEST(Session, UnusedAttributesInOddFormsAreReadOver) {
  const std::string mail =
      "Subject: ZAVRIN - DNS Change Validation\r\nDate: Sun, 20 Dec 2026 12:00:00 +0000\r\n\r\n"
      "a.example. IN TXT &quot;Z1&quot;\r\n";
  const std::string body = "BODY[] {" + std::to_string(mail.size()) + "}\r\n" + mail;
  for (const std::string& attributes : {
           // a flag keyword sent as a literal
           "FLAGS (\\Seen {4}\r\nWork) " + kEnvelope + " " + body,
           // a body structure whose media subtype is NIL
           "FLAGS (\\Seen) BODY (\"APPLICATION\" NIL NIL NIL NIL \"7BIT\" 0) " + kEnvelope + " " +
               body,
       }) {
    SCOPED_TRACE(attributes.substr(0, 40));
    Played p = play(kGreeting + kLoggedIn + kSelected + "* SEARCH 1\r\n3 OK done\r\n" +
                    described({1}, mail.size()) + "* 1 FETCH (" + attributes +
                    ")\r\n5 OK Fetch completed\r\n");
    ASSERT_TRUE(p.codes.ok()) << p.codes.error().message();
    EXPECT_EQ(p.codes->at("a.example").Code, "Z1");
  }
}

// A literal's content is never read as protocol: a mail that holds a tagged reply, an untagged
// FETCH with its own announcement and a line without its line break stays the mail's text.
TEST(Session, LiteralContentIsNotReadAsReplies) {
  const std::string mail =
      "Subject: ZAVRIN - DNS Change Validation\r\nDate: Sun, 20 Dec 2026 12:00:00 +0000\r\n\r\n"
      "5 OK Fetch completed\r\n* 2 FETCH (BODY[] {99999999}\r\n"
      "a.example. IN TXT &quot;Z1&quot;\r\n(\"";
  Played p = play(kGreeting + kLoggedIn + kSelected + "* SEARCH 1\r\n3 OK done\r\n" +
                  described({1}, mail.size()) + "* 1 FETCH (UID 1 BODY[] {" +
                  std::to_string(mail.size()) + "}\r\n" + mail + " " + kEnvelope +
                  ")\r\n5 OK Fetch completed\r\n");
  ASSERT_TRUE(p.codes.ok()) << p.codes.error().message();
  EXPECT_EQ(p.codes->at("a.example").Code, "Z1");
}

TEST(Session, LogoutFollowsEveryFailureAfterTheLogin) {
  struct Case {
    const char* name;
    std::string server;
    std::string error;
    bool logout;
  };
  const std::vector<Case> cases = {
      {"login refused", kGreeting + "1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       "imap login failed: Authentication failed.", false},
      {"select refused", kGreeting + kLoggedIn + "2 NO Mailbox doesn't exist: INBOX\r\n",
       "imap select \"INBOX\" failed: Mailbox doesn't exist: INBOX", true},
      {"search refused", kGreeting + kLoggedIn + kSelected + "3 BAD Error in IMAP command\r\n",
       "imap search failed: Error in IMAP command", true},
      {"connection ends in the search", kGreeting + kLoggedIn + kSelected + "* SEAR",
       "imap search: connection lost", true},
      {"a bound stops the search",
       kGreeting + kLoggedIn + kSelected + "* 1 FETCH (BODY[] {99999999999}\r\n",
       "imap search: the server sent a literal larger than", true},
      {"description refused",
       kGreeting + kLoggedIn + kSelected +
           "* SEARCH 1\r\n3 OK done\r\n4 NO Some messages could not be FETCHed\r\n",
       "imap fetch failed: Some messages could not be FETCHed", true},
      {"fetch refused",
       kGreeting + kLoggedIn + kSelected + "* SEARCH 1\r\n3 OK done\r\n" + described({1}, 9) +
           "5 NO Some messages could not be FETCHed\r\n",
       "imap fetch failed: Some messages could not be FETCHed", true},
      {"connection ends inside a fetched literal",
       kGreeting + kLoggedIn + kSelected + "* SEARCH 1\r\n3 OK done\r\n" + described({1}, 50) +
           "* 1 FETCH (BODY[] {50}\r\nab",
       "imap fetch: connection lost", true},
      {"fetched section left open",
       kGreeting + kLoggedIn + kSelected + "* SEARCH 1\r\n3 OK done\r\n" + described({1}, 9) +
           "* 1 FETCH (BODY[HEADER\n5 OK Fetch completed\r\n",
       "imap fetch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    Played p = play(c.server);
    ASSERT_FALSE(p.codes.ok());
    EXPECT_THAT(p.codes.error().message(), ::testing::StartsWith(c.error));
    if (c.logout) {
      EXPECT_THAT(p.sent, EndsWith(" LOGOUT\r\n"));
    } else {
      EXPECT_THAT(p.sent, Not(HasSubstr("LOGOUT")));
    }
  }
}

TEST(Session, CredentialsWithLineBreaksAreNotSent) {
  for (const std::string& password : {std::string("a\r\n2 DELETE INBOX"), std::string("a\0b", 3)}) {
    Played p = play(kGreeting, {"a.example"}, password);
    ASSERT_FALSE(p.codes.ok());
    EXPECT_EQ(p.codes.error().message(),
              "imap login: the password holds a line break or NUL, which IMAP cannot send");
    EXPECT_EQ(p.sent, "");
  }
}

TEST(Session, TraceMasksAShortEightBitPassword) {
  // Seven bytes: too short for the log's search of registered secrets, so the trace's own
  // masking of the LOGIN command must catch it.
  const std::string password = "p\xC3\xA4sswd";
  testsupport::LogCapture log;
  Played p = play(kGreeting + kLoggedIn + "2 NO no mailbox\r\n", {"a.example"}, password, true);
  ASSERT_FALSE(p.codes.ok());
  ASSERT_THAT(p.sent, HasSubstr(password));  // it did go to the server
  const std::string trace = log.Text();
  EXPECT_THAT(trace, HasSubstr("1 LOGIN user \"<masked>\"\n"));
  EXPECT_THAT(trace, Not(HasSubstr("sswd")));
}

TEST(Session, ShortPasswordEchoedInTheRefusalIsMasked) {
  // A server that quotes the command in its refusal, with the password split across two reads:
  // the memory stream reads 97 bytes at a time, so the greeting fills the first read and the
  // password's first byte ends the second.
  const std::string password = "pw";
  const std::string greeting = "* OK " + std::string(90, 'g') + "\r\n";
  const std::string lead = "1 NO [AUTHENTICATIONFAILED] ";
  const std::string refusal = lead + std::string(96 - lead.size() - 11, 'r') + " LOGIN user";
  ASSERT_EQ(greeting.size(), 97u);
  testsupport::LogCapture log;
  Played p =
      play(greeting + refusal + " " + password + " refused\r\n", {"a.example"}, password, true);
  ASSERT_FALSE(p.codes.ok());
  EXPECT_THAT(p.codes.error().message(), EndsWith(" LOGIN user <masked> refused"));
  const std::string trace = log.Text();
  EXPECT_THAT(trace, HasSubstr(" LOGIN user <masked> refused\n"));
  EXPECT_THAT(trace, HasSubstr("1 LOGIN user <masked>\n"));
  EXPECT_THAT(trace, Not(HasSubstr("pw")));
}

}  // namespace
}  // namespace zavrin::imap

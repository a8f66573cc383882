// Reading single server responses: what the session takes from each, and the forms refused.
#include "imap/response.h"

#include <gtest/gtest.h>

namespace zavrin::imap {
namespace {

// Status words come back in capitals, and a bracketed code is cut from the text. A reply without
// text, even one ending in a lone line feed, is valid and gives an empty text. EXISTS and FLAGS
// are data, so their status stays empty.
TEST(ParseReply, StatusReplies) {
  struct Case {
    std::string in;
    Reply::Kind kind;
    std::string tag, status, text;
  };
  const std::vector<Case> cases = {
      {"1 OK Logged in\r\n", Reply::Kind::kTagged, "1", "OK", "Logged in"},
      {"1 no [AUTHENTICATIONFAILED] Authentication failed.\r\n", Reply::Kind::kTagged, "1", "NO",
       "Authentication failed."},
      {"7 BAD\n", Reply::Kind::kTagged, "7", "BAD", ""},
      {"* OK [CAPABILITY IMAP4rev1] ready\r\n", Reply::Kind::kUntagged, "", "OK", "ready"},
      {"* BYE shutting down\r\n", Reply::Kind::kUntagged, "", "BYE", "shutting down"},
      {"* 3 EXISTS\r\n", Reply::Kind::kUntagged, "", "", ""},
      {"* FLAGS (\\Seen {4}\r\n)\r\n", Reply::Kind::kUntagged, "", "", ""},
      {"+ go on\r\n", Reply::Kind::kContinuation, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Reply> r = ParseReply(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->text, c.text);
    EXPECT_FALSE(r->fetch);
  }
}

TEST(ParseReply, SearchNumbers) {
  // 4294967295 is the largest value a uint32_t holds; one more makes the reply unreadable.
  Result<Reply> r = ParseReply("* SEARCH 1 2 4294967295\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->search);
  EXPECT_EQ(r->numbers, (std::vector<uint32_t>{1, 2, 4294967295u}));
  // A search without matches is a valid answer. The search flag is what tells it from other data
  // with no numbers.
  r = ParseReply("* SEARCH\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->search);
  EXPECT_TRUE(r->numbers.empty());
}

TEST(ParseReply, FetchAttributes) {
  // The content imitates protocol: a literal announcement, a closing parenthesis and an open
  // quote. It survives only because the literal is taken by its byte count.
  const std::string mail = "Subject: x\r\n\r\n{5}\r\n) \"";
  // The date comes as a literal of 31 bytes, its exact length. Attributes the session does not use
  // stand in between and must be skipped to the right byte, or the next name is misread.
  Result<Reply> r = ParseReply(
      "* 12 FETCH (UID 7 RFC822.SIZE 99 FLAGS (\\Seen {4}\r\nWork) "
      "BODYSTRUCTURE (\"APPLICATION\" NIL NIL NIL NIL \"7BIT\" 0) ENVELOPE ({31}\r\n"
      "Sun, 20 Dec 2026 12:00:00 +0000 \"s\" ((\"A\" NIL \"a\" \"b.example\")) NIL NIL NIL NIL NIL "
      "NIL NIL) INTERNALDATE \"20-Dec-2026 12:00:00 +0000\" BODY[] {" +
      std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->fetch);
  EXPECT_EQ(r->fetch->uid, 7u);
  EXPECT_EQ(r->fetch->size, 99u);
  EXPECT_EQ(r->fetch->envelopeDate, "Sun, 20 Dec 2026 12:00:00 +0000");
  EXPECT_EQ(r->fetch->body, mail);

  r = ParseReply("* 1 FETCH (ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[] NIL)\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->fetch->envelopeDate, "");
  // A NIL body is present but empty, unlike the UID, which was not sent and stays unset.
  EXPECT_EQ(r->fetch->body, "");
  EXPECT_FALSE(r->fetch->uid);

  // The section name contains a blank and quotes, so it must be read through to its bracket. The
  // partial range is skipped and the escape in the value is undone.
  r = ParseReply("* 1 FETCH (BODY[HEADER.FIELDS (\"DATE\" SUBJECT)]<0> \"a\\\"b\")\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->fetch->body, "a\"b");
}

TEST(ParseReply, MalformedRepliesAreRefused) {
  // Among these, 4294967296 overflows the UID, {9} announces more than the five bytes left, and
  // the FLAGS list closes only two of its three parentheses.
  for (const std::string& in : {
           std::string("* 1 FETCH (BODY[HEADER\n"),
           std::string("* 1 FETCH (UID 1\r\n"),
           std::string("* 1 FETCH (UID x)\r\n"),
           std::string("* 1 FETCH (UID 4294967296)\r\n"),
           std::string("* 1 FETCH (BODY[] {9}\r\nab)\r\n"),
           std::string("* 1 FETCH (BODY[] \"open\r\n"),
           std::string("* 1 FETCH (FLAGS ((()) trailing\r\n"),
           std::string("* SEARCH 1 x\r\n"),
           std::string("*\r\n"),
           std::string("1 MAYBE fine\r\n"),
           std::string("\r\n"),
       }) {
    SCOPED_TRACE(in);
    Result<Reply> r = ParseReply(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unreadable reply from the server");
  }
}

TEST(ParseReply, DeepNestingCostsNoStack) {
  // A million open lists, read over without recursion.
  const std::string deep = "* 1 FETCH (X " + std::string(1'000'000, '(') +
                           std::string(1'000'000, ')') + " UID 3)\r\n";
  Result<Reply> r = ParseReply(deep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Reading the UID behind the list shows that the depth count came back to zero at the matching
  // parenthesis.
  EXPECT_EQ(r->fetch->uid, 3u);
}

}  // namespace
}  // namespace zavrin::imap

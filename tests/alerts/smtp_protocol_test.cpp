/*
 * Checks the parts of SMTP that need no connection: composing a message, encoding it for DATA,
 * reading replies and deciding where credentials may go. Composing and encoding are separate
 * steps: the composed message keeps the body's own line ends, and encoding then brings the whole
 * text into wire form. Reply lines are parsed one at a time, while extensions are read from a
 * complete EHLO reply.
 */
#include "alerts/smtp_protocol.hpp"

#include <gtest/gtest.h>

namespace quellhaven::alerts {
namespace {

// Headers end in CR LF but the body keeps its bare line feeds. Without recipients the To header is
// still written, with nothing after it, and an empty body leaves the message ending at the blank
// line.
TEST(SmtpMessage, HeadersInFixedOrderThenBodyAsIs) {
  EXPECT_EQ(composeMessage("from@x", {"a@x", "b@y"}, "Subject: ü", "line\n\nend\n"),
            "From: from@x\r\nTo: a@x, b@y\r\nSubject: Subject: ü\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nline\n\nend\n");
  EXPECT_EQ(composeMessage("f@x", {}, "s", ""),
            "From: f@x\r\nTo: \r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
}

TEST(SmtpMessage, DataEncodingEndsLinesWithCrLfAndDoublesLeadingDots) {
  struct Case {
    std::string in;
    std::string wire;
  };
  // The final lone dot is not part of the encoded result. A trailing CR gains only the LF it
  // lacks, and a dot is doubled only at the start of a line, so "mid.dot" is unchanged.
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},           // CR LF stays as it is
      {"no line end", "no line end\r\n"},     // the data always ends with a line end
      {".\n", "..\r\n"},                      // a lone dot must not end the data early
      {"x\n.hidden\n..two\n", "x\r\n..hidden\r\n...two\r\n"},
      {".first", "..first\r\n"},
      {"mid.dot\n", "mid.dot\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"cr\r", "cr\r\n"},
      {"\u26a0\ufe0f ok\n", "\u26a0\ufe0f ok\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeData(c.in), c.wire) << c.in;
}

TEST(SmtpReplies, LinesAndExtensions) {
  auto last = parseReplyLine("250 OK");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, 250);
  EXPECT_FALSE(last->more);
  EXPECT_EQ(last->text, "OK");
  auto more = parseReplyLine("250-AUTH PLAIN LOGIN");
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->more);
  EXPECT_EQ(parseReplyLine("354")->code, 354);
  // A reply line needs three digits, then a space, a hyphen or the end of the line.
  for (const char* bad : {"", "25", "2x0 OK", "250_OK", "hello"}) EXPECT_FALSE(parseReplyLine(bad)) << bad;

  // The first line is the server's greeting and not an extension, so four lines give three
  // entries. Names are stored in upper case, which is why "8bitmime" is found as "8BITMIME".
  SmtpReply ehlo{250, "", {"mail.test greets you", "8bitmime", "AUTH PLAIN LOGIN", "SMTPUTF8"}};
  auto extensions = parseExtensions(ehlo);
  EXPECT_EQ(extensions.size(), 3u);
  EXPECT_TRUE(extensions.contains("8BITMIME"));
  EXPECT_EQ(extensions["AUTH"], "PLAIN LOGIN");
  EXPECT_FALSE(extensions.contains("MAIL.TEST"));

  EXPECT_EQ((SmtpReply{550, "5.1.1 no\nsecond line", {}}).refusal(), "550 5.1.1 no\nsecond line");
  // A two-digit expectation accepts a whole group of codes: 251 / 10 is 25 and matches, 550 / 10
  // is 55 and does not. Three digits must match exactly.
  EXPECT_TRUE(replyMatches(251, 25));
  EXPECT_FALSE(replyMatches(550, 25));
  EXPECT_TRUE(replyMatches(354, 354));
  EXPECT_FALSE(replyMatches(250, 354));
}

TEST(SmtpAuth, PlainResponseAndWhereCredentialsMayGo) {
  EXPECT_EQ(plainAuthResponse("user", "pass"), "AHVzZXIAcGFzcw==");  // "\0user\0pass"
  EXPECT_TRUE(plainAuthAllowed(true, "mail.example.org"));
  for (const char* local : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(plainAuthAllowed(false, local)) << local;
  // Without TLS the host is compared as exact text, so another spelling of localhost or another
  // loopback address is refused just like a remote name.
  for (const char* remote : {"mail.example.org", "127.0.0.2", "LOCALHOST", "localhost.", ""}) {
    EXPECT_FALSE(plainAuthAllowed(false, remote)) << remote;
  }
  EXPECT_TRUE(hasLineBreak("a@x\r\nRCPT TO:<b@y>"));
  EXPECT_TRUE(hasLineBreak("a@x\n"));
  EXPECT_FALSE(hasLineBreak("a@x"));
}

}  // namespace
}  // namespace quellhaven::alerts

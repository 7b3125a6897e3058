// The byte-level pieces of an SMTP conversation, free of sockets: the message text, the DATA
// encoding, reply parsing, the EHLO extension list and the PLAIN credentials.
// Used by the SMTP client; all functions are pure and safe from any thread.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::alerts {

// The mail as handed to the server: From, To (recipients joined with ", "), Subject,
// MIME-Version and Content-Type header lines ending in CR LF, an empty line, then `body` as is.
std::string composeMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                           std::string_view body);

// `message` as sent after DATA: every line end becomes CR LF (a lone LF gains its CR), a dot
// at the start of a line is doubled, and the text ends with CR LF. The ".\r\n" that closes
// the data is not included.
std::string encodeData(std::string_view message);

inline constexpr std::string_view kEndOfData = ".\r\n";

// One complete server reply: its code and the text of its lines (code and separator removed)
// joined with "\n".
struct SmtpReply {
  int code = 0;
  std::string text;
  std::vector<std::string> lines;

  // "<code> <text>", the form a refusal is reported in.
  std::string refusal() const;
};

// One reply line without its CR LF: the code, whether more lines follow ("250-...") and the
// text. nullopt when the line does not start with three digits followed by "-", " " or its end.
struct ReplyLine {
  int code = 0;
  bool more = false;
  std::string text;
};
std::optional<ReplyLine> parseReplyLine(std::string_view line);

// The most a server's reply may take: a reply has a line or two, EHLO a dozen or so; 512
// bytes a line is what RFC 5321 allows. More is no SMTP server, and is not read on.
inline constexpr std::size_t kMaxReplyLines = 100;
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;  // on the wire, line ends included

// Gathers the lines of one reply, within kMaxReplyLines and kMaxReplyBytes. Use one per reply.
class ReplyAssembler {
 public:
  // Adds one line: its text without the line end, and its length on the wire. The whole reply
  // once its last line came, nullopt while more follow. Fails with "invalid SMTP reply: <line>"
  // for a line that is no reply line or changes the code, and with tooLong() past the caps.
  base::Result<std::optional<SmtpReply>> add(std::string_view line, std::size_t wireBytes);

  // Bytes the rest of this reply may still take on the wire.
  std::size_t bytesLeft() const { return kMaxReplyBytes - bytes_; }

  // "SMTP reply too long: more than 100 lines" or "... more than 65536 bytes".
  static base::Error tooLong(bool lines);

 private:
  SmtpReply reply_;
  std::size_t bytes_ = 0;
};

// Whether `code` is what a command expects: a three-digit `expect` must match exactly, a
// two-digit one (25) the first two digits.
bool replyMatches(int code, int expect);

// The extensions listed in an EHLO reply (every line after the first), keyed in upper case,
// with their parameters.
std::map<std::string, std::string> parseExtensions(const SmtpReply& ehlo);

// True when `line` holds CR or LF, which would split an SMTP command.
bool hasLineBreak(std::string_view line);

// The initial response of AUTH PLAIN: base64 of NUL, user, NUL, password.
std::string plainAuthResponse(std::string_view user, std::string_view password);

// PLAIN credentials may only go over TLS, or to the local host by one of its exact names.
bool plainAuthAllowed(bool tls, std::string_view host);

}  // namespace quellhaven::alerts

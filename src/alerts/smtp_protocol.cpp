// SMTP's text without sockets: message, DATA dot-stuffing, replies, EHLO extensions, PLAIN.
// Called by the SMTP client.
#include "alerts/smtp_protocol.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include <cctype>

namespace quellhaven::alerts {

// Turns mail into SMTP wire text and server lines back into replies. Outgoing text from
// composeMessage goes through encodeData before it is sent. Incoming lines go through
// parseReplyLine inside ReplyAssembler::add, and the finished SmtpReply can be tested with
// replyMatches or, for EHLO, read by parseExtensions. Only the assembler keeps state between
// calls; the other functions work from their inputs alone.
std::string composeMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                           std::string_view body) {
  std::string message;
  message.reserve(160 + subject.size() + body.size());
  message.append("From: ").append(from).append("\r\n");
  message.append("To: ");
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) message.append(", ");
    message.append(to[i]);
  }
  message.append("\r\n");
  message.append("Subject: ").append(subject).append("\r\n");
  message.append("MIME-Version: 1.0\r\n");
  message.append("Content-Type: text/plain; charset=UTF-8\r\n");
  message.append("\r\n");
  message.append(body);
  return message;
}

std::string encodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  // Starts true so that a dot as the very first byte is doubled too.
  bool lineStart = true;
  bool afterCR = false;
  for (char c : message) {
    // With the CR rule below, "a\n.b" leaves as "a\r\n..b\r\n".
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    if (c == '\n') {
      // An existing CR LF stays as it is. A CR without LF passes through and does not start a new
      // line.
      if (!afterCR) out.push_back('\r');
      lineStart = true;
    }
    afterCR = c == '\r';
    out.push_back(c);
  }
  // An empty message stays empty, and text ending in a bare CR gains just the LF.
  if (!lineStart) {
    if (!afterCR) out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

std::string SmtpReply::refusal() const { return fmt::format("{:03d} {}", code, text); }

std::optional<ReplyLine> parseReplyLine(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  }
  ReplyLine out;
  out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A bare "250" is a complete last line with empty text.
  if (line.size() == 3) return out;
  if (line[3] != '-' && line[3] != ' ') return std::nullopt;
  out.more = line[3] == '-';
  out.text = std::string(line.substr(4));
  return out;
}

base::Result<std::optional<SmtpReply>> ReplyAssembler::add(std::string_view line, std::size_t wireBytes) {
  // Checked before counting, so bytes_ never exceeds the cap and the unsigned subtraction in
  // bytesLeft() cannot wrap.
  if (wireBytes > bytesLeft()) return tooLong(false);
  if (reply_.lines.size() >= kMaxReplyLines) return tooLong(true);
  bytes_ += wireBytes;
  auto parsed = parseReplyLine(line);
  if (!parsed || (!reply_.lines.empty() && parsed->code != reply_.code)) {
    return base::Error{"invalid SMTP reply: " + std::string(line), {}};
  }
  reply_.code = parsed->code;
  // Tests the line count, not the text, so an empty first line still gets its separator.
  if (!reply_.lines.empty()) reply_.text.push_back('\n');
  reply_.text += parsed->text;
  reply_.lines.push_back(std::move(parsed->text));
  if (parsed->more) return std::optional<SmtpReply>{};
  // Moves the reply out but leaves bytes_ as it was, hence one assembler per reply.
  return std::optional<SmtpReply>{std::move(reply_)};
}

base::Error ReplyAssembler::tooLong(bool lines) {
  return base::Error{lines ? fmt::format("SMTP reply too long: more than {} lines", kMaxReplyLines)
                           : fmt::format("SMTP reply too long: more than {} bytes", kMaxReplyBytes),
                     {}};
}

bool replyMatches(int code, int expect) {
  // For code 250, an expect of 250, 25 or 2 matches; 251 matches 25 but not 250.
  if (expect >= 100) return code == expect;
  if (expect >= 10) return code / 10 == expect;
  return code / 100 == expect;
}

std::map<std::string, std::string> parseExtensions(const SmtpReply& ehlo) {
  std::map<std::string, std::string> extensions;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = ehlo.lines[i];
    auto blank = line.find(' ');
    std::string name(line.substr(0, blank));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "auth PLAIN LOGIN" is stored as "AUTH" with "PLAIN LOGIN"; a repeated name keeps its last
    // parameters.
    extensions[name] = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
  }
  return extensions;
}

bool hasLineBreak(std::string_view line) { return line.find_first_of("\r\n") != std::string_view::npos; }

std::string plainAuthResponse(std::string_view user, std::string_view password) {
  std::string raw;
  raw.push_back('\0');
  raw.append(user);
  raw.push_back('\0');
  raw.append(password);
  std::string encoded(boost::beast::detail::base64::encoded_size(raw.size()), '\0');
  // Trims the buffer to the count encode() reports as written.
  encoded.resize(boost::beast::detail::base64::encode(encoded.data(), raw.data(), raw.size()));
  return encoded;
}

bool plainAuthAllowed(bool tls, std::string_view host) {
  return tls || host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace quellhaven::alerts

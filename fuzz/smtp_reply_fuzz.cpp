// A mail server's answer through the reply assembler (with its caps) and the EHLO extension list, and the
// same bytes as a message body through the DATA encoding, whose output must never end the
// data early.
#include "fuzz_support.hpp"

#include "alerts/smtp_protocol.hpp"

#include <string>

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);

  // Lines through the reply assembler: a reply it hands out stays within the caps, and one
  // that would not is refused.
  alerts::SmtpReply reply;
  alerts::ReplyAssembler assembler;
  std::size_t lines = 0;
  std::size_t wireBytes = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    ++lines;
    wireBytes += line.size() + 2;
    auto parsed = alerts::parseReplyLine(line);
    if (parsed) fuzz::require(parsed->code >= 0 && parsed->code <= 999, "a reply code outside three digits");
    if (parsed) (void)alerts::replyMatches(parsed->code, 250);
    if (parsed) (void)alerts::replyMatches(parsed->code, 25);
    auto added = assembler.add(line, line.size() + 2);
    if (lines > alerts::kMaxReplyLines || wireBytes > alerts::kMaxReplyBytes) {
      fuzz::require(!added && added.error().message.starts_with("SMTP reply too long: "), "a reply past the caps");
      break;
    }
    if (!added) {
      fuzz::require(added.error().message.starts_with("invalid SMTP reply: "), "an unexpected assembler error");
      break;
    }
    if (*added) {
      reply = std::move(**added);
      fuzz::require(reply.lines.size() == lines, "lines lost or added");
      break;
    }
  }
  (void)alerts::parseExtensions(reply);
  (void)reply.refusal();

  std::string encoded = alerts::encodeData(text);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '\n') fuzz::require(i > 0 && encoded[i - 1] == '\r', "a line feed without its carriage return");
  }
  if (!encoded.empty()) fuzz::require(encoded.ends_with("\r\n"), "encoded data not ending in CR LF");
  std::string conversation = "\r\n" + encoded + std::string(alerts::kEndOfData);
  fuzz::require(conversation.find("\r\n.\r\n") == encoded.size(), "the data holds its own end marker");
  return 0;
}

// A mail server's answer through the reply-line parser and the EHLO extension list, and the
// same bytes as a message body through the DATA encoding, whose output must never end the
// data early.
#include "fuzz_support.hpp"

#include "alerts/smtp_protocol.hpp"

#include <string>

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);

  alerts::SmtpReply reply;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto parsed = alerts::parseReplyLine(line);
    if (!parsed) break;
    fuzz::require(parsed->code >= 0 && parsed->code <= 999, "a reply code outside three digits");
    if (reply.lines.empty()) reply.code = parsed->code;
    if (!reply.text.empty()) reply.text += '\n';
    reply.text += parsed->text;
    reply.lines.push_back(std::move(parsed->text));
    (void)alerts::replyMatches(parsed->code, 250);
    (void)alerts::replyMatches(parsed->code, 25);
    if (!parsed->more) break;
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

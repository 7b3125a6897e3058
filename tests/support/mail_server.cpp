/*
 * Runs the Python SMTP server script as a child process and exchanges files with it through a
 * temporary directory. The constructor writes the certificate and key there, starts the child and
 * blocks until it prints READY. Accepted messages are then found by polling the "out" subdirectory
 * for numbered file pairs. The destructor stops the child before it deletes the directory.
 */
#include "support/mail_server.hpp"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <stdlib.h>

namespace quellhaven::testing {
namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

MailServer::MailServer(Mode mode, const TestCertificate& certificate, const std::string& user,
                       const std::string& password) {
  // mkdtemp replaces the X characters in place, so this must be a writable array. The directory is
  // accessible to its owner alone, which suits the private key stored in it.
  char dirTemplate[] = "/tmp/qh-mail-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dirTemplate;
  std::filesystem::create_directory(dir_ + "/out");
  writeFile(dir_ + "/cert.pem", certificate.certificatePem);
  writeFile(dir_ + "/key.pem", certificate.privateKeyPem);
  port_ = freeLoopbackPort();
  process_ = std::make_unique<ChildProcess>(
      "/usr/bin/python3",
      std::vector<std::string>{QH_SOURCE_DIR "/tests/alerts/smtp_server.py", "--port", std::to_string(port_), "--mode",
                               mode == Mode::tls ? "tls" : "starttls", "--cert", dir_ + "/cert.pem", "--key",
                               dir_ + "/key.pem", "--user", user, "--password", password, "--out", dir_ + "/out"},
      std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}});
  // When this throws, process_ is already constructed, so its destructor still kills the child.
  if (!process_->waitForOutput("READY", std::chrono::seconds(15))) {
    throw std::runtime_error("mail server did not start: " + process_->output());
  }
}

MailServer::~MailServer() {
  process_.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<MailServer::Message> MailServer::waitForMessages(std::size_t count, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Message> messages;
    // Every poll rereads the directory from 1 and stops at the first missing .json: with 1.json
    // and 2.json present, two messages result. At least one scan is made, even with a zero limit.
    for (std::size_t n = 1;; ++n) {
      std::string base = dir_ + "/out/" + std::to_string(n);
      if (!std::filesystem::exists(base + ".json")) break;
      messages.push_back(Message{readFile(base + ".eml"), boost::json::parse(readFile(base + ".json")).as_object()});
    }
    if (messages.size() >= count || std::chrono::steady_clock::now() >= until) return messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quellhaven::testing

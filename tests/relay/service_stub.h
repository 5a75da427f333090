// A stand-in for the maker's web service in the relay tests: an HTTPS/1.1
// server on 127.0.0.1 with a certificate from the test authority
// (make_certs.sh). It records every request it receives and every
// connection that closes, and answers with the StubAnswer set last: any
// status, headers and body, a delay before the head, a stall after part of
// the body. It runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovela::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Byte `i` of the generated body filler, so a reader can check any offset.
char stubPatternByte(std::size_t i);

struct StubAnswer {
  unsigned status = 200;
  HeaderList headers = {{"Content-Type", "application/json"}};
  std::string body = R"({"ok":true})";
  // This many bytes of the stubPatternByte filler follow `body`.
  std::size_t patternBytes = 0;
  // Chunked framing instead of Content-Length.
  bool chunked = false;
  // Answer with the request's body instead of `body`.
  bool echo = false;
  std::chrono::milliseconds delayBeforeHead{0};
  // Sends the head and the body bytes, then nothing more while the
  // connection stays open: the framing promises more than is sent.
  bool stallAfterBody = false;
  // The same, but the connection then closes (with no TLS close_notify).
  bool closeAfterBody = false;
  // Written as they stand before the head: interim replies, for one.
  std::string beforeHead = {};
};

struct StubRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

class ServiceStub {
 public:
  // Serves certDir/<certName>.pem and .key on 127.0.0.1:port (0: any port).
  ServiceStub(const std::string& certDir, const std::string& certName, std::uint16_t port = 0);
  ~ServiceStub();
  ServiceStub(const ServiceStub&) = delete;
  ServiceStub& operator=(const ServiceStub&) = delete;

  std::uint16_t port() const;
  void setAnswer(StubAnswer answer);
  std::vector<StubRequest> requests() const;
  std::size_t connectionsAccepted() const;
  std::size_t connectionsClosed() const;
  // Wait until that many requests arrived / connections closed, at most `limit`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  bool waitForClosed(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes the test authority and certificates in a fresh temporary folder
// (once per process) and returns that folder.
const std::string& testCertDir();

}  // namespace ovela::test

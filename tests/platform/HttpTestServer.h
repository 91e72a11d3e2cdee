#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the upload tests: it accepts one connection at
// a time, reads one request (Content-Length or chunked body, answering "Expect:
// 100-continue"), records it and sends the configured answer.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k5test {

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{\"code\":0}";
  double delaySeconds = 0;  // before answering
  std::string location;     // sent as a Location header when not empty
};

// One part of a multipart/form-data body.
struct FormPart {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string name, fileName, data;
};
// Splits a multipart body by the boundary of `contentType`; empty when malformed.
std::vector<FormPart> parseMultipart(const std::string& contentType, const std::string& body);

class HttpTestServer {
 public:
  explicit HttpTestServer(HttpAnswer answer = {});
  ~HttpTestServer();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const;
  // Answers later requests with `answer`.
  void setAnswer(HttpAnswer answer);

 private:
  void serve();
  void handle(int fd);
  HttpAnswer answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace k5test

/*
 * Runs a loopback HTTP/1.1 server on a background thread and splits multipart form bodies so tests
 * can inspect uploads. The constructor binds port 0 so the kernel picks a free port, reads that
 * port back and starts serve. serve polls the listening socket every 100 ms so it notices stop_,
 * and it handles one connection at a time. handle reads the head up to the blank line, then a
 * Content-Length or chunked body, records the request under mutex_ and answers with a copy of
 * answer_.
 */
#include "platform/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace k5test {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // Removes leading spaces and tabs, and trailing spaces, tabs and carriage returns. A string of
  // only blanks gives an empty string.
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads until `buf` holds at least `n` bytes; false on EOF, error or 10 s of silence.
bool fill(int fd, std::string& buf, std::size_t n) {
  char chunk[8192];
  while (buf.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 10000 ms with no data, so a stalled client cannot hold the single serving
    // thread forever.
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, std::size_t(got));
  }
  return true;
}

bool readUntil(int fd, std::string& buf, const std::string& marker, std::size_t& pos) {
  // Asking for one byte more than the buffer holds makes fill do one receive of up to 8192 bytes.
  // The whole buffer is searched again after each receive.
  while ((pos = buf.find(marker)) == std::string::npos)
    if (!fill(fd, buf, buf.size() + 1)) return false;
  return true;
}

void sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL stops a peer that already closed from raising SIGPIPE in the test process. On
    // any send error the rest of the data is dropped silently.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += std::size_t(n);
  }
}

// Lines are split on CRLF. Names are lower-cased and trimmed, a repeated name keeps its last
// value, and lines without a colon are dropped. With a null firstLine, the first line is parsed as
// a header too.
std::map<std::string, std::string> headerBlock(const std::string& block, std::string* firstLine) {
  std::map<std::string, std::string> h;
  std::size_t start = 0;
  bool first = true;
  while (start < block.size()) {
    auto end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    start = end + 2;
    if (first && firstLine) {
      *firstLine = line;
      first = false;
      continue;
    }
    first = false;
    const auto colon = line.find(':');
    if (colon != std::string::npos) h[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return h;
}

std::string param(const std::string& header, const std::string& key) {
  const auto at = header.find(key + "=");
  if (at == std::string::npos) return {};
  // For form-data; name="file" and key "name", p lands on the opening quote, and file is returned
  // without unescaping. An unquoted value runs to the next ';' and is trimmed.
  std::size_t p = at + key.size() + 1;
  if (p < header.size() && header[p] == '"') {
    const auto end = header.find('"', p + 1);
    return header.substr(p + 1, end - p - 1);
  }
  const auto end = header.find(';', p);
  return trim(header.substr(p, end == std::string::npos ? std::string::npos : end - p));
}

}  // namespace

std::vector<FormPart> parseMultipart(const std::string& contentType, const std::string& body) {
  const std::string boundary = param(contentType, "boundary");
  if (boundary.empty()) return {};
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return {};
  // With boundary XYZ, each part must follow "--XYZ" and a CRLF. Its headers end at a blank line,
  // its data ends at CRLF--XYZ, and "--XYZ--" ends the body. Any other shape returns an empty
  // vector, not the parts read so far.
  while (true) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    const auto headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return {};
    const auto next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) return {};
    FormPart part;
    part.headers = headerBlock(body.substr(pos, headEnd - pos), nullptr);
    const std::string disposition = part.headers["content-disposition"];
    part.name = param(disposition, "name");
    part.fileName = param(disposition, "filename");
    part.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    // Skipping only the CRLF leaves pos on the next delimiter, which the next pass steps over.
    pos = next + 2;
  }
}

HttpTestServer::HttpTestServer(HttpAnswer answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  // serve sees stop_ within one 100 ms poll. join comes before close, so the thread never polls a
  // closed descriptor.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::setAnswer(HttpAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void HttpTestServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpTestServer::handle(int fd) {
  std::string buf;
  std::size_t headEnd = 0;
  if (!readUntil(fd, buf, "\r\n\r\n", headEnd)) return;
  HttpRequest req;
  std::string first;
  req.headers = headerBlock(buf.substr(0, headEnd), &first);
  // For "POST /upload HTTP/1.1", the method is POST and the path is /upload.
  const auto sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  buf.erase(0, headEnd + 4);
  // The interim answer goes out before the body is read, so a client that waits for it starts
  // sending.
  if (lower(req.headers["expect"]) == "100-continue") sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  // Content-Length wins when both body headers are present.
  if (req.headers.count("content-length")) {
    const std::size_t n = std::stoul(req.headers["content-length"]);
    if (!fill(fd, buf, n)) return;
    req.body = buf.substr(0, n);
  } else if (lower(req.headers["transfer-encoding"]) == "chunked") {
    while (true) {
      std::size_t lineEnd = 0;
      if (!readUntil(fd, buf, "\r\n", lineEnd)) return;
      // Each chunk is a hexadecimal size line, then that many bytes, then a CRLF; a chunk of size
      // zero ends the body.
      const std::size_t size = std::stoul(buf.substr(0, lineEnd), nullptr, 16);
      buf.erase(0, lineEnd + 2);
      if (!fill(fd, buf, size + 2)) return;
      req.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  }
  HttpAnswer answer;
  {
    // The request is recorded and the answer copied under the lock, so a concurrent setAnswer
    // affects only later requests.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    answer = answer_;
  }
  // The delay is slept in 20 ms steps that check stop_, so the destructor need not wait out a long
  // delay.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(answer.delaySeconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
  // The reason phrase is always X. Connection: close matches serve closing the socket after each
  // request.
  sendAll(fd, "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.contentType +
                  "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n" + location +
                  "Connection: close\r\n\r\n" + answer.body);
}

}  // namespace k5test

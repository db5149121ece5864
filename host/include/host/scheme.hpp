// Custom URI schemes: a synchronous handler answers each request with a complete response whose
// body is either bytes in memory or an open file that the webview reads in chunks (never read whole
// on the main thread).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace host {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // the whole URL, for example "app://localhost/index.html?x=1"
  std::string path;    // the URL's path, percent-decoding left to the handler: "/index.html"
  Headers headers;
  std::string body;
};

// An open file handed to the webview; closed when the webview has read it or the response dies.
class FileBody {
 public:
  FileBody() = default;
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileBody(FileBody&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  FileBody& operator=(FileBody&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      size_ = o.size_;
    }
    return *this;
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody() { reset(); }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct SchemeResponse {
  int status = 200;
  // When `headers` is empty the webview gets none at all; when it is not, the content type must be
  // among them for page script to see it.
  Headers headers;
  std::string content_type;  // the response's MIME type as the webview records it ("" = none)
  std::variant<std::string, FileBody> body;
};

}  // namespace host

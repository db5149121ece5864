// Custom URI schemes: a synchronous handler answers each request with a complete response whose
// body is either bytes in memory or an open file that the webview reads in chunks (never read whole
// on the main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/unique_fd.hpp"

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
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  int release() { return fd_.release(); }

 private:
  quibel::support::UniqueFd fd_;
  std::uint64_t size_;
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

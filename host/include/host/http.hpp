// HTTP client over libcurl. A client carries its time limits and user agent; only http and https are
// spoken, plain http only to a loopback host (a loopback address, or a name that resolves only to
// loopback addresses) and never through a proxy, TLS is always verified and a redirect never leaves
// https (a client may also refuse plain http and redirects altogether). Bodies are streamed to a sink
// or collected under a cap.
//
// A Client is used by one thread at a time. It keeps its connections between calls (keep-alive, and
// HTTP/2 multiplexing where the server speaks it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/scheme.hpp"
#include "support/result.hpp"

namespace host::http {

struct Error {
  std::string message;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};          // whole request, connection to end of body
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;                            // "" sends none
  std::size_t max_parallel = 8;                      // transfers at once in Client::run
  std::size_t threads = 1;                           // transfer loops of Client::run, one per thread
                                                     // (the caller's and up to 3 kept for the process)
  bool follow_redirects = true;                      // false: a redirect is an answer like any other
  bool https_only = false;                           // refuse plain http, even to a loopback address
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;
  std::string body;            // sent with POST
};

// Receives the body chunk by chunk; answering false aborts the transfer.
using Sink = std::function<bool(std::string_view chunk)>;

// One transfer of Client::run. `max_body` (0 = no cap) ends the transfer with an error once more bytes
// arrive, except on an answer of status 400 to 599: its body is cut there (and where the sink refuses
// it) and `done` gets the status. `done` gets the response status or the failure and answers whether
// run should go on; once it answers false, transfers not yet finished are dropped without a callback. `wanted`, `sink` and
// `done` of one transfer are called on one thread, which need not be the caller's: with several loops, those
// of different transfers run at the same time.
struct Transfer {
  Request request;
  std::uint64_t max_body = 0;
  Sink sink;
  std::function<bool(quibel::Result<long, Error>)> done;
  // When given, asked (on the loop's thread) just before the transfer would start: false skips it,
  // with no request sent and no callback.
  std::function<bool()> wanted;
};

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  static quibel::Result<Client, Error> create(ClientOptions options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs the transfers, up to max_parallel at once, started in the order given, shared out among
  // `threads` loops: the calling thread's and helpers on threads kept for the process, which end
  // before run returns (a helper the pool cannot start in time leaves its share to the others). `between`, when
  // given, is called on the calling thread after each round of its loop (at least every 100 ms, and
  // soon after any transfer ends) until every transfer is done; answering false stops the run like
  // `done` does.
  void run(std::span<Transfer> transfers, const std::function<bool()>& between = {});
  // Thread: any. Makes a running `run` call `between` soon, for news that reaches the caller from
  // elsewhere than a transfer (work handed on to other threads).
  void wake();

  // One request whose body is collected, at most `max_body` bytes (0 = no cap; an error status
  // comes with its body cut there, as in run). `between` works as in run: answering false gives up
  // the request.
  quibel::Result<Response, Error> fetch(const Request& request, std::uint64_t max_body = 0,
                                        const std::function<bool()>& between = {});

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z written as an address.
bool is_loopback_address(std::string_view ip);

}  // namespace host::http

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "host/core/url.hpp"
#include "host/http.hpp"
#include "host/thread_pool.hpp"

namespace host::http {
namespace {

using quibel::err;
using quibel::Result;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A loopback address, or a name every address of which is a loopback address.
bool resolves_only_to_loopback(const std::string& host) {
  if (is_loopback_address(host)) return true;
  in6_addr any{};
  if (inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const std::unique_ptr<addrinfo, AddrinfoDeleter> owned(found);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0 ||
        !is_loopback_address(text.data()))
      return false;
  }
  return true;
}

constexpr const char* kPlainHttpRefused = "plain http is allowed only to a loopback address";

// State of one running transfer; its address is the easy handle's private pointer.
struct Active {
  Easy easy;
  Transfer* transfer = nullptr;
  Slist headers;
  std::uint64_t received = 0;
  std::string refusal;  // why a callback of ours stopped the transfer
  bool body_cut = false;  // the body went over its cap or its sink refused it
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  const size_t n = size * count;
  const std::uint64_t cap = a->transfer->max_body;
  if (cap != 0 && a->received + n > cap) {
    a->refusal = "response body larger than " + std::to_string(cap) + " bytes";
    a->body_cut = true;
    return 0;
  }
  a->received += n;
  if (!a->transfer->sink) return n;
  bool keep = false;
  try {
    keep = a->transfer->sink(std::string_view(data, n));
  } catch (...) {
    keep = false;
  }
  if (!keep) {
    a->refusal = "response body refused by the receiver";
    a->body_cut = true;
    return 0;
  }
  return n;
}

// Runs before every request, redirects included, once the connection stands: plain http must
// reach a loopback address.
int on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto* a = static_cast<Active*>(user);
  const char* scheme = nullptr;
  curl_easy_getinfo(a->easy.get(), CURLINFO_SCHEME, &scheme);
  if (scheme != nullptr && strcasecmp(scheme, "https") == 0) return CURL_PREREQFUNC_OK;
  if (primary_ip != nullptr && is_loopback_address(primary_ip)) return CURL_PREREQFUNC_OK;
  a->refusal = kPlainHttpRefused;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool is_loopback_address(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// What the loops of one Client::run share.
struct Run {
  std::span<Transfer> transfers;
  std::vector<CURLM*> loops;  // a multi handle per loop; loops[0] runs on the calling thread
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> helpers_running{0};  // helpers at work
  std::mutex mutex;                              // guards closed; with helpers_running, `ended`
  std::condition_variable ended;
  bool closed = false;  // the caller is done: a helper that starts now does nothing

  void halt() {
    stop = true;
    for (CURLM* l : loops) curl_multi_wakeup(l);
  }
  // A helper's news (a transfer ended, the helper ended) reaches the caller's `between` at once.
  void tell_caller() { curl_multi_wakeup(loops[0]); }
};

// The helper loops of every Client::run, on threads kept for the process rather than made per run.
host::ThreadPool& loop_pool() {
  static host::ThreadPool pool("quibel-http", 3);
  return pool;
}

template <class F>
bool call_guarded(const F& f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::vector<Multi> loops;  // one per transfer loop; each keeps the connections it opened
  CURLM* caller_loop = nullptr;  // loops[0], which stays where it is when `loops` grows
  std::mutex idle_mutex;  // guards idle; the loops of a run share it
  std::vector<Easy> idle;

  Result<Easy, Error> take_easy() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    Easy e(curl_easy_init());
    if (!e) return err(Error{"could not create an HTTP transfer"});
    CURL* h = e.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    return e;
  }

  // Prepares `a` for its transfer; an error means it never starts.
  Result<void, Error> prepare(Active& a) {
    const Request& r = a.transfer->request;
    const url::Parts url = url::parse(r.url).value_or(url::Parts{});
    const std::string& scheme = url.scheme;
    if (scheme != "http" && scheme != "https")
      return err(Error{"URL is not an absolute http or https URL: " + r.url});
    if (options.https_only && scheme != "https") return err(Error{"only https is allowed: " + r.url});
    // Plain http is judged by the URL's own host; the connection is checked again once it stands
    // (on_prereq), which catches a name that resolves otherwise the second time.
    if (scheme == "http" && !resolves_only_to_loopback(url.host)) return err(Error{kPlainHttpRefused});
    auto easy = take_easy();
    if (!easy) return err(std::move(easy).error());
    a.easy = std::move(*easy);
    CURL* h = a.easy.get();
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    // A proxy would carry plain http on to any host, a loopback one past the connection check:
    // plain http always goes straight to its host. "" turns the proxy off, nullptr back to the default.
    curl_easy_setopt(h, CURLOPT_PROXY, scheme == "http" ? "" : nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &a);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &a);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.errbuf.data());
    if (r.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      return err(Error{"unsupported HTTP method " + r.method});
    }
    for (const auto& [name, value] : r.headers) {
      std::string line = name + ": " + value;
      curl_slist* l = curl_slist_append(a.headers.get(), line.c_str());
      if (l == nullptr) return err(Error{"out of memory building request headers"});
      (void)a.headers.release();
      a.headers.reset(l);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, a.headers.get());
    return {};
  }

  Result<long, Error> outcome(Active& a, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(a.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      // An error answer says more than the size of its body, cut short once it was too long.
      if (a.body_cut && status >= 400 && status <= 599) return status;
      if (!a.refusal.empty()) return err(Error{a.refusal});
      if (a.errbuf[0] != '\0') return err(Error{std::string(a.errbuf.data())});
      return err(Error{curl_easy_strerror(code)});
    }
    return status;
  }

  void give_back(Active& a) {
    curl_easy_setopt(a.easy.get(), CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(a.easy.get(), CURLOPT_ERRORBUFFER, nullptr);
    std::lock_guard lock(idle_mutex);
    idle.push_back(std::move(a.easy));
  }

  static bool report(Transfer& t, Result<long, Error> r) {
    return !t.done || call_guarded([&] { return t.done(std::move(r)); });
  }

  // One loop: takes the next transfers of the run while it has fewer than `parallel` going.
  void drive(CURLM* multi, Run& run, std::size_t parallel, const std::function<bool()>* between) {
    const bool caller = multi == run.loops.front();
    std::vector<std::unique_ptr<Active>> active;
    auto ended = [&](Transfer& t, Result<long, Error> r) {
      if (!report(t, std::move(r))) run.halt();
      if (!caller) run.tell_caller();
    };
    while (!run.stop) {
      while (!run.stop && active.size() < parallel) {
        const std::size_t k = run.next.fetch_add(1);
        if (k >= run.transfers.size()) break;
        if (const auto& wanted = run.transfers[k].wanted; wanted && !call_guarded(wanted)) continue;
        auto a = std::make_unique<Active>();
        a->transfer = &run.transfers[k];
        auto ready = prepare(*a);
        if (ready && curl_multi_add_handle(multi, a->easy.get()) != CURLM_OK)
          ready = err(Error{"could not start an HTTP transfer"});
        if (!ready) {
          if (a->easy) give_back(*a);
          ended(*a->transfer, err(std::move(ready).error()));
          continue;
        }
        active.push_back(std::move(a));
      }
      if (!active.empty()) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg != CURLMSG_DONE) continue;
          Active* raw = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
          const CURLcode code = msg->data.result;
          curl_multi_remove_handle(multi, msg->easy_handle);
          auto it = std::find_if(active.begin(), active.end(), [raw](const auto& p) { return p.get() == raw; });
          std::unique_ptr<Active> done = std::move(*it);
          active.erase(it);
          auto result = outcome(*done, code);
          give_back(*done);
          ended(*done->transfer, std::move(result));
          if (run.stop) break;
        }
      }
      if (caller && between != nullptr && *between && !run.stop && !call_guarded(*between)) run.halt();
      if (run.stop) break;
      if (active.empty()) {
        if (run.next < run.transfers.size()) continue;  // more to take
        if (!caller || run.helpers_running == 0) break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (auto& a : active) {
      curl_multi_remove_handle(multi, a->easy.get());
      give_back(*a);
    }
  }

  Result<CURLM*, Error> loop_at(std::size_t i) {
    while (loops.size() <= i) {
      Multi m(curl_multi_init());
      if (!m) return err(Error{"could not create the HTTP client"});
      curl_multi_setopt(m.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      loops.push_back(std::move(m));
    }
    return loops[i].get();
  }

  void run(std::span<Transfer> transfers, const std::function<bool()>& between) {
    const std::size_t parallel = std::max<std::size_t>(1, options.max_parallel);
    const std::size_t n = std::clamp<std::size_t>(std::min({options.threads, transfers.size(), parallel}), 1, parallel);
    // Shared with the helpers, which hold it: one the pool starts late finds the run closed.
    auto shared = std::make_shared<Run>();
    shared->transfers = transfers;
    for (std::size_t i = 0; i < n; ++i) {
      auto l = loop_at(i);
      if (!l) break;  // fewer loops then; the first always exists
      shared->loops.push_back(*l);
    }
    const std::size_t loops_n = shared->loops.size();
    auto share = [&](std::size_t i) { return parallel / loops_n + (i < parallel % loops_n ? 1 : 0); };
    for (std::size_t i = 1; i < loops_n; ++i) {
      loop_pool().post([this, shared, i, quota = share(i)] {
        {
          std::lock_guard lock(shared->mutex);
          if (shared->closed) return;
          ++shared->helpers_running;
        }
        try {
          drive(shared->loops[i], *shared, quota, nullptr);
        } catch (...) {
          shared->halt();
        }
        std::lock_guard lock(shared->mutex);
        --shared->helpers_running;
        shared->tell_caller();
        shared->ended.notify_all();
      });
    }
    try {
      drive(shared->loops[0], *shared, share(0), &between);
    } catch (...) {
      shared->halt();
    }
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->ended.wait(lock, [&] { return shared->helpers_running == 0; });
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client, Error> Client::create(ClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto first = impl->loop_at(0);
  if (!first) return err(std::move(first).error());
  impl->caller_loop = *first;
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

void Client::wake() { curl_multi_wakeup(impl_->caller_loop); }

void Client::run(std::span<Transfer> transfers, const std::function<bool()>& between) {
  impl_->run(transfers, between);
}

Result<Response, Error> Client::fetch(const Request& request, std::uint64_t max_body,
                                      const std::function<bool()>& between) {
  Response response;
  std::optional<Result<long, Error>> result;
  Transfer t{request, max_body,
             [&response](std::string_view chunk) {
               response.body.append(chunk);
               return true;
             },
             [&result](Result<long, Error> r) {
               result.emplace(std::move(r));
               return true;
             },
             {}};
  run(std::span<Transfer>(&t, 1), between);
  if (!result) return err(Error{"HTTP transfer did not finish"});
  if (!*result) return err(std::move(*result).error());
  response.status = **result;
  return response;
}

}  // namespace host::http

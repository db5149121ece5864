/*
 * Serves a directory of files under a mount prefix over loopback HTTP, together with a manifest
 * listing each file's SHA-256 and size. The tree's own bundle.json is used instead of the manifest
 * when one exists. reload reads the tree, overlays the generated files and swaps files and
 * manifest in under the mutex. The request handler can apply a per-path fault: a status, a stall,
 * altered bytes, a redirect or a slow paced body. Stalls and slow pauses wait on one condition
 * variable, which release_stalls wakes. bind_loopback prepares a server with a worker pool and a
 * deeper listen queue.
 */
#include "bundle_host.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "bundle/download.hpp"
#include "bundle/io_error.hpp"
#include "bundle/manifest.hpp"
#include "bundle/protocol.hpp"

namespace quibel::devserver {
namespace {

namespace fs = std::filesystem;

Result<std::map<std::string, std::string, std::less<>>, std::string> read_tree(const fs::path& dir) {
  std::map<std::string, std::string, std::less<>> files;
  std::error_code ec;
  // A listing error ends the loop and is reported after it. Anything that is not a regular file,
  // such as a directory, is skipped.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = bundle::read_file(it->path());
    if (!bytes || !*bytes) return err("cannot read " + it->path().string());
    // Keys are paths relative to the root with forward slashes. For example, dir/js/app.js becomes
    // "js/app.js", which matches the request path after the mount.
    files.emplace(it->path().lexically_relative(dir).generic_string(), std::move(**bytes));
  }
  if (ec) return err("cannot list " + dir.string() + ": " + ec.message());
  return files;
}

using Files = std::map<std::string, std::string, std::less<>>;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, so the hex text is 64 characters, written high nibble first, then low
  // nibble.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

Result<std::string, std::string> manifest_of(const Files& files, const std::string& version) {
  bundle::Manifest m;
  m.version = version;
  for (const auto& [path, bytes] : files) {
    // bundle.json is left out of its own listing. Entries follow the map's sorted path order.
    if (path != "bundle.json") m.files.push_back({path, sha256_hex(bytes), bytes.size()});
  }
  auto json = m.to_json();
  if (!json) return err(json.error().text());
  return std::move(*json);
}

}  // namespace

Result<Fault, std::string> parse_fault(std::string_view text) {
  if (text == "stall") return Fault{Fault::Kind::Stall, 0, {}};
  if (text == "wrong") return Fault{Fault::Kind::WrongBytes, 0, {}};
  // Everything after "redirect:" is the location. For example, "redirect:/elsewhere" redirects to
  // "/elsewhere".
  if (text.starts_with("redirect:")) return Fault{Fault::Kind::Redirect, 0, std::string(text.substr(9))};
  if (text.starts_with("slow:")) {
    const std::string ms(text.substr(5));
    // One to seven digits are accepted, so the value fits an int. "slow:500" gives 500 ms, while
    // "slow:" and "slow:5s" are refused.
    if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos) {
      return err("slow wants a number of milliseconds, got: " + ms);
    }
    return Fault{Fault::Kind::Slow, 0, {}, std::stoi(ms)};
  }
  // Any three digits are taken as a status code, for example "503".
  if (text.size() == 3 && text.find_first_not_of("0123456789") == std::string_view::npos)
    return Fault{Fault::Kind::Status, std::stoi(std::string(text)), {}};
  return err("unknown fault: " + std::string(text));
}

// Unlike reload, this lists the directory alone, without any generated files.
Result<std::string, std::string> generate_manifest(const fs::path& dir, const std::string& version) {
  auto files = read_tree(dir);
  if (!files) return err(std::move(files).error());
  return manifest_of(*files, version);
}

int bind_loopback(httplib::Server& server, int port, std::size_t threads) {
  // Each request is handled by a pool of `threads` workers.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  socket_t listening = INVALID_SOCKET;
  // The hook runs for the sockets the server creates, so it catches the listening socket's handle
  // during bind.
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  // With port 0 the library picks a port and returns it. A fixed port returns itself on success
  // and -1 on failure.
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  // The library listens with a backlog of 5: a client opening 8 connections at once would see
  // connection requests dropped and retried a second later.
  if (bound > 0 && listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  // Restoring the default options drops the hook, whose reference to the local `listening` does
  // not outlive this call.
  server.set_socket_options(httplib::default_socket_options);
  return bound;
}

BundleHost::BundleHost(fs::path dir, std::string mount, std::string version, Files generated)
    : dir_(std::move(dir)), mount_(std::move(mount)), generated_(std::move(generated)) {
  // A failed first load throws, so a host never exists without files and a manifest.
  if (auto r = reload(version); !r) throw std::runtime_error(r.error());
}

// Wakes any stalled or slowed handler so none keeps waiting on this host's condition variable.
BundleHost::~BundleHost() { release_stalls(); }

Result<void, std::string> BundleHost::reload(const std::string& version) {
  auto files = read_tree(dir_);
  if (!files) return err(std::move(files).error());
  // A generated file overrides a disk file with the same path.
  for (const auto& [path, bytes] : generated_) (*files)[path] = bytes;
  std::string manifest;
  // A bundle.json from disk or from the generated files is served as it is. Otherwise the manifest
  // is computed over the merged files with the given version.
  if (auto own = files->find("bundle.json"); own != files->end()) {
    manifest = own->second;
  } else {
    auto generated = manifest_of(*files, version);
    if (!generated) return err(std::move(generated).error());
    manifest = std::move(*generated);
  }
  // Files and manifest are swapped together under the lock, so a request sees either the old pair
  // or the new one.
  std::lock_guard lock(mutex_);
  files_ = std::move(*files);
  manifest_ = std::move(manifest);
  return {};
}

void BundleHost::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  // Keys are paths after the mount, for example "bundle.json". A new fault replaces the earlier
  // one for that path.
  faults_[path] = std::move(fault);
}

void BundleHost::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void BundleHost::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before notifying, so a waiter cannot check it and then miss
    // the wake-up.
    releasing_ = true;
  }
  released_.notify_all();
}

std::size_t BundleHost::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

std::string BundleHost::manifest_url(int port) const {
  return "http://127.0.0.1:" + std::to_string(port) + mount_ + "bundle.json";
}

void BundleHost::install(httplib::Server& server) {
  // The regex captures the rest of the path after the mount, which serves as the file key.
  const std::string pattern = mount_ + "(.*)";
  server.Get(pattern, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    std::unique_lock lock(mutex_);
    std::string body;
    if (path == "bundle.json") {
      body = manifest_;
    } else if (auto f = files_.find(path); f != files_.end()) {
      body = f->second;
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // A path with no fault set uses a default-constructed Fault.
    const Fault fault = faults_.count(path) != 0 ? faults_.at(path) : Fault{};
    switch (fault.kind) {
      case Fault::Kind::None: break;
      case Fault::Kind::Status:
        res.status = fault.status;
        // A 204 answers without a body. Any other status gets the text "fault".
        if (fault.status != 204) res.set_content("fault", "text/plain");
        return;
      case Fault::Kind::Stall:
        ++stalled_;
        // Waits up to 60 seconds or until release_stalls, with the mutex released meanwhile, then
        // serves the body normally. stalled_ lets tests see how many requests are being held.
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return releasing_; });
        --stalled_;
        break;
      case Fault::Kind::WrongBytes:
        // An empty file becomes "wrong" so that there is a first byte. Flipping that byte's bits
        // makes the body differ from the manifest's digest.
        body = body.empty() ? std::string("wrong") : body;
        body[0] = static_cast<char>(body[0] ^ 0x55);
        break;
      case Fault::Kind::Redirect: res.set_redirect(fault.location); return;
      case Fault::Kind::Slow: {
        // Ten pieces with a pause before each, so a client that meters bytes sees them come in.
        const std::size_t size = body.size();
        // The configured time is split across the pauses. For example, slow:500 waits 50 ms before
        // each piece.
        const auto pause = std::chrono::milliseconds(fault.milliseconds / 10);
        res.set_content_provider(
            size, bundle::content_type_for(path),
            [this, body = std::move(body), pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              {
                std::unique_lock wait(mutex_);
                released_.wait_for(wait, pause, [this] { return releasing_; });
              }
              // A piece is a tenth of the body rounded up, and at least one byte. For example, 100
              // bytes go out as writes of 10 bytes, and each write is clipped to what remains
              // after `offset`.
              const std::size_t piece = std::max<std::size_t>(1, (body.size() + 9) / 10);
              return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
            });
        return;
      }
    }
    // The lock is dropped before the body goes to the response, because no shared state is read
    // after this point.
    lock.unlock();
    // Typed as a web server types them, so that a browser can also open the files straight from here.
    res.set_content(std::move(body), path == "bundle.json" ? "application/json" : bundle::content_type_for(path));
  });
}

}  // namespace quibel::devserver

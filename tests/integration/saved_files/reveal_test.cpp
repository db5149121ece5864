// cmd_reveal_saved_file with the real file-manager backend, in a D-Bus session of its own: a fake
// org.freedesktop.FileManager1 records ShowItems calls; without it, the folder opens with the default
// handler for folders, here a desktop file of the test's own that records what it was given.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "deadline.hpp"
#include "host/file_manager.hpp"
#include "host/fs_scope.hpp"
#include "integration/session_bus.hpp"
#include "saved_files/saved_files.hpp"
#include "unit/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quibel::saved_files::cmd_reveal_saved_file;
using quibel::saved_files::kOutsideScope;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

// Owns org.freedesktop.FileManager1 on a connection of its own, served by a thread of its own.
class FakeFileManager {
 public:
  FakeFileManager() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    const std::string error = started.get();
    if (!error.empty()) {
      stop();
      throw std::runtime_error(error);
    }
  }
  ~FakeFileManager() { stop(); }

  // Waits for the next ShowItems call: its URIs and startup id.
  std::vector<std::string> next_call() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, quibel::test::deadline(), [this] { return !calls_.empty(); })) {
      throw std::runtime_error("no ShowItems call");
    }
    auto call = calls_.front();
    calls_.erase(calls_.begin());
    return call;
  }
  size_t waiting_calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  void serve(std::promise<std::string>& ready) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    try {
      connection_ = test_bus::connection_owning("org.freedesktop.FileManager1");
    } catch (const std::exception& e) {
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    }
    GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          // A caller that waits for the answer would wait for the file manager's window.
          const bool waits = (g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation)) &
                              G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
          static_cast<FakeFileManager*>(self)->record(parameters, waits);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    if (node != nullptr) {
      g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    ready.set_value(error == nullptr ? "" : error->message);
    if (error != nullptr) {
      g_error_free(error);
    } else {
      g_main_loop_run(loop_);
      // Given back before the connection goes, so that a later test finds the name free.
      GVariant* released = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr, G_DBUS_CALL_FLAGS_NONE,
          static_cast<int>(quibel::test::deadline().count()), nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  }
  void record(GVariant* parameters, bool waits) {
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
    std::vector<std::string> call;
    for (const gchar** u = uris; u != nullptr && *u != nullptr; ++u) call.emplace_back(*u);
    call.emplace_back(std::string("startup=") + startup);
    if (waits) call.emplace_back("the caller waits for the answer");
    g_free(uris);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    arrived_.notify_all();
  }
  void stop() {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<std::string>> calls_;
};

std::string uri_of(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// A save location with a file, a folder, a link to that file, a link to a file elsewhere, and a file
// outside it.
struct SaveLocation {
  quibel::testing::TempDir root;
  fs::path saved = root.path() / "saved" / "report 100%.txt";
  fs::path folder = root.path() / "saved" / "sub";
  fs::path link = root.path() / "saved" / "link.txt";
  fs::path leaving = root.path() / "saved" / "sub" / "leaving.txt";
  fs::path outside = root.path() / "outside.txt";
  host::FsScope scope;

  SaveLocation() {
    fs::create_directories(folder);
    quibel::testing::write_bytes(saved, "saved");
    quibel::testing::write_bytes(outside, "elsewhere");
    fs::create_symlink("report 100%.txt", link);
    fs::create_symlink("../../outside.txt", leaving);
    scope.allow_directory((root.path() / "saved").string(), true);
  }
  quibel::Result<void, std::string> reveal(const std::string& path) {
    return cmd_reveal_saved_file(&scope, *host::desktop_file_manager(), path);
  }
};

// Set before GIO reads its desktop files, and before any thread runs (this test comes first): the
// only application is the recorder, for folders.
class DefaultFolderHandler {
 public:
  DefaultFolderHandler() {
    const fs::path apps = dir_.path() / "data" / "applications";
    fs::create_directories(apps);
    fs::create_directories(dir_.path() / "config");
    const fs::path script = dir_.path() / "record.sh";
    quibel::testing::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_.string() + ".part'\nmv '" +
                                             record_.string() + ".part' '" + record_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    quibel::testing::write_bytes(apps / "quibel-test-folders.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + script.string() +
                                     " %u\nMimeType=inode/directory;\n");
    quibel::testing::write_bytes(dir_.path() / "config" / "mimeapps.list",
                                 "[Default Applications]\ninode/directory=quibel-test-folders.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_.path() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_.path() / "none").c_str(), 1);
  }
  // What the handler was started with, once it has run.
  std::string opened() {
    quibel::test::eventually([this] { return fs::exists(record_); });
    return quibel::testing::read_bytes(record_);
  }

 private:
  quibel::testing::TempDir dir_;
  fs::path record_ = dir_.path() / "opened.txt";
};

TEST(RevealSavedFile, WithoutAFileManagerServiceOpensTheFolderWithTheDefaultHandler) {
  DefaultFolderHandler handler;
  SaveLocation at;
  ASSERT_TRUE(at.reveal(at.saved.string()));
  // GIO hands a local folder to the handler's %u as its path.
  EXPECT_EQ(handler.opened(), at.saved.parent_path().string() + "\n");
}

TEST(RevealSavedFile, ShowsOnlyExistingFilesInsideTheScopeSelectedInTheFileManager) {
  FakeFileManager files;
  SaveLocation at;
  const std::string saved = at.saved.string();
  const std::string refused[] = {
      "relative/report.txt",
      "saved/report 100%.txt",
      at.folder.string(),                                  // a folder
      (at.folder / "missing.txt").string(),                // no such file
      at.outside.string(),                                 // a file outside the scope
      at.leaving.string(),                                 // a link inside to that file
      (at.folder / ".." / "report 100%.txt").string(),     // names the saved file through ".."
      (at.root.path() / "saved" / ".." / "outside.txt").string(),
      saved + std::string(1, '\0') + "x",
      "",
  };
  for (const auto& path : refused) {
    auto r = at.reveal(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), kOutsideScope) << path;
  }
  EXPECT_FALSE(cmd_reveal_saved_file(nullptr, *host::desktop_file_manager(), saved)) << "no scope allows nothing";

  // Messages from one sender arrive in order: had a refused path been sent, it would come first.
  ASSERT_TRUE(at.reveal(saved));
  EXPECT_EQ(files.next_call(), (std::vector<std::string>{uri_of(at.saved), "startup="}));

  // A link inside the scope to a file inside it is revealed as the link; a path with "." and
  // doubled separators in its normal form.
  ASSERT_TRUE(at.reveal(at.link.string()));
  EXPECT_EQ(files.next_call(), (std::vector<std::string>{uri_of(at.link), "startup="}));
  ASSERT_TRUE(at.reveal((at.root.path() / "." / "saved" / "").string() + "/report 100%.txt"));
  EXPECT_EQ(files.next_call(), (std::vector<std::string>{uri_of(at.saved), "startup="}));
  EXPECT_EQ(uri_of(at.saved).find(' '), std::string::npos);
  EXPECT_EQ(files.waiting_calls(), 0u);
}

}  // namespace

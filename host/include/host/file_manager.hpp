// The user's file manager, asked to show a file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/result.hpp"

namespace host {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Thread: any. Shows `file` selected in a file-manager window. Returns once the request is handed
  // over, without waiting for the window: an error only when nothing could be asked to show it.
  virtual quibel::Result<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

// The desktop's file manager: org.freedesktop.FileManager1.ShowItems on the session bus when a
// service owns or can be started for that name, else the file's folder opened with the default
// handler for folders.
std::shared_ptr<FileManager> desktop_file_manager();

}  // namespace host

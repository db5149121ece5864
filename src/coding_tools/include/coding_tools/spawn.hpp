// Carries out a launch plan: the private launcher folder, removal of left-over launcher files,
// writing the planned files and starting the planned command.
#pragma once

#include "coding_tools/error.hpp"
#include "coding_tools/plan.hpp"
#include "coding_tools/process.hpp"
#include "support/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibel::coding_tools {

inline constexpr std::chrono::seconds kOpenerTimeLimit{10};

// <cache>/coding-tools, created 0700 when missing. It must be a real folder owned by this user and
// is made 0700 when looser, so nobody else can swap a launcher before the terminal runs it.
// No cache folder: terminal_launch_failed "unknown path".
Result<std::string, CodingToolError> launcher_dir(const std::optional<std::string>& cache_dir);
// Creates the folder and its missing parents with mode 0700; an existing folder is left as it is.
Result<void, CodingToolError> create_private_dir(const std::string& path);
// Removes "launch-*" files older than max_age; never fails.
void sweep_stale(const std::string& dir, std::chrono::nanoseconds max_age);
Result<void, CodingToolError> write_planned_files(const std::vector<PlannedFile>& files);
// Waited openers get pipes for their output; released terminals get the null device.
ProcessCommand to_std_command(const PlannedCommand& planned);
// The pid of a released child; none for an opener that was waited for.
Result<std::optional<pid_t>, CodingToolError> run_planned_command(
    const ProcessCommand& command, const PlannedCommand& planned,
    std::chrono::milliseconds opener_limit = kOpenerTimeLimit);
CodingToolError spawn_error(const PlannedCommand& planned, int errnum);

}  // namespace quibel::coding_tools

#pragma once
// The pad on disk, pad.json in the working directory, so that what the room wrote there outlives
// a restart: the entries as GET /api/pad answers them, replaced whole on every write.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "services/pad.hpp"

namespace palaverly::services {

inline constexpr std::string_view kPadFileName = "pad.json";

// The entries of a file's text: an array of objects whose "key" (not empty), "value", "author"
// and "updated_at" are texts. Fails with the reason for anything else.
base::Result<std::vector<PadEntry>> decodePadFile(std::string_view text);

// The entries kept in `path`; none when there is no file. A file that cannot be read or does
// not decode is moved aside to PATH.bad-YYYYMMDD-HHMMSS (local time), which is logged, and the
// pad starts empty. Temporary files a write left behind are removed, never read.
std::vector<PadEntry> loadPadFile(const std::filesystem::path& path);

// Replaces `path` by the entries: a temporary file beside it, fsync, rename. A failure (a full
// disk) leaves the old file as it was.
base::Result<void> savePadFile(const std::filesystem::path& path, std::span<const PadEntry> entries);

}  // namespace palaverly::services

/*
 * Reads the pad's entries from a JSON file and writes them back through the same encoder the pad
 * uses elsewhere. Loading reports no error to its caller: trouble with the file ends in a log line
 * and an empty list, after an attempt to rename the file. Saving passes on the result of the
 * replacement.
 */
#include "services/pad_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "base/json_reader.hpp"
#include "base/process_log.hpp"
#include "services/users_file.hpp"

namespace palaverly::services {
namespace {

namespace fs = std::filesystem;

std::string asideStamp() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, where localtime would use storage shared between threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &local);
  return text.data();
}

}  // namespace

base::Result<std::vector<PadEntry>> decodePadFile(std::string_view text) {
  auto document = base::JsonDocument::parse(text, base::JsonExtent::wholeText);
  if (!document) return base::failure("not JSON");
  const base::JsonView root = document->root();
  if (root.kind() != base::JsonKind::array) return base::failure("not an array of entries");
  std::vector<PadEntry> entries;
  entries.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    const base::JsonView item = root.element(i);
    PadEntry entry;
    const std::array<base::JsonTextField, 4> fields{{
        {"key", &entry.key}, {"value", &entry.value}, {"author", &entry.author}, {"updated_at", &entry.updatedAt}}};
    // One bad entry refuses the whole file rather than being dropped alone. The message counts
    // from 1, so index 0 is "entry 1".
    if (item.kind() != base::JsonKind::object || !base::decodeTextFields(item, fields) || entry.key.empty()) {
      return base::failure("entry " + std::to_string(i + 1) + " is not an entry with a key");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<PadEntry> loadPadFile(const fs::path& path) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link does not pass for a missing
  // file.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto text = readTextFile(path);
  // A failed read is wrapped in the decoder's result type, so both kinds of failure take the same
  // way below.
  auto entries = text ? decodePadFile(*text) : base::Result<std::vector<PadEntry>>(text.error());
  if (entries) return std::move(*entries);
  const fs::path aside = path.string() + ".bad-" + asideStamp();
  std::string moved = "moved to " + aside.string();
  // Renaming keeps the old content from being replaced by the next save. If it fails, the pad
  // still starts empty and the log gives the reason.
  if (::rename(path.c_str(), aside.c_str()) != 0) moved = "not moved aside: " + std::string(std::strerror(errno));
  base::logLine("pad file " + path.string() + " not read (" + entries.error().message + "), " + moved +
                "; the pad starts empty");
  return {};
}

base::Result<void> savePadFile(const fs::path& path, std::span<const PadEntry> entries) {
  return replaceFile(path, encodePadEntries(entries));
}

}  // namespace palaverly::services

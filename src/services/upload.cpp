#include "services/upload.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/image_types.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::services {
namespace {

constexpr std::string_view kCouldNotSave = "could not save file";
// The stored name's extension: the file name's, or ".png" when it has none.
std::string storedExtension(std::string_view fileName) {
  std::string extension = base::fileExtension(fileName);
  return extension.empty() ? ".png" : extension;
}

// A version-4 UUID from the kernel's secure random source.
base::Result<std::string> randomUuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::failure("random source failed");
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

base::Result<std::string, UploadError> storeUpload(std::string_view fileName, std::string_view content,
                                                   const std::string& directory) {
  std::string extension = storedExtension(fileName);
  if (!base::imageMediaType(extension)) return UploadError{UploadFailure::unsupportedType, "unsupported image type"};
  auto uuid = randomUuid();
  if (!uuid) return UploadError{UploadFailure::notSaved, std::string(kCouldNotSave)};
  std::string name = *uuid + extension;
  std::string path = directory + "/" + name;
  const base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return UploadError{UploadFailure::notSaved, std::string(kCouldNotSave)};
  if (!writeAll(file.get(), content)) return UploadError{UploadFailure::notSaved, "write error"};
  return name;
}

}  // namespace palaverly::services

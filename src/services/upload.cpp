#include "services/upload.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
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

// The extension an upload is stored under, once its bytes are an image of the type it names.
base::Result<std::string, UploadError> checkedExtension(std::string_view fileName, std::string_view content) {
  std::string extension = storedExtension(fileName);
  const auto mediaType = base::imageMediaType(extension);
  if (!mediaType) return UploadError{UploadFailure::unsupportedType, "unsupported image type"};
  if (!base::hasImageSignature(*mediaType, content)) {
    return UploadError{UploadFailure::notThatImage, "not a " + std::string(mediaType->substr(6)) + " image"};
  }
  return extension;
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

// The image is written where no name shows it, and given its name only once it is whole, so
// that no reader ever sees part of it and a failed write leaves nothing behind. An unnamed file
// (O_TMPFILE) vanishes even when the process dies mid-write; a file system without unnamed files
// gets a hidden temporary name instead, removed on failure.
class PendingFile {
 public:
  PendingFile(const std::string& directory, const std::string& name)
      : finalPath_(directory + "/" + name) {
    // Without /proc an unnamed file could not be given its name.
    if (::access("/proc/self/fd", X_OK) == 0) {
      fd_.reset(::open(directory.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
      if (fd_.valid()) return;
    }
    temporaryPath_ = directory + "/." + name + ".part";
    fd_.reset(::open(temporaryPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd_.valid()) temporaryPath_.clear();
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
  }

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Gives the whole file its name; an existing file of that name is never replaced.
  bool publish() {
    if (temporaryPath_.empty()) {
      // Linking an unnamed file by its descriptor needs a privilege; through /proc it does not.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (::link(temporaryPath_.c_str(), finalPath_.c_str()) == 0) {
      ::unlink(temporaryPath_.c_str());
    } else if (errno == EPERM || errno == EOPNOTSUPP) {
      // A file system without hard links; the name is fresh, so a rename replaces nothing.
      if (::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) return false;
    } else {
      return false;
    }
    temporaryPath_.clear();
    return true;
  }

 private:
  std::string finalPath_;
  std::string temporaryPath_;  // empty for an unnamed file, or once published
  base::UniqueFd fd_;
};

}  // namespace

base::Result<std::string, UploadError> storeUpload(std::string_view fileName, std::string_view content,
                                                   const std::string& directory) {
  auto extension = checkedExtension(fileName, content);
  if (!extension) return std::move(extension).error();
  auto uuid = randomUuid();
  if (!uuid) return UploadError{UploadFailure::notSaved, std::string(kCouldNotSave)};
  std::string name = *uuid + *extension;
  PendingFile file(directory, name);
  if (!file.valid()) return UploadError{UploadFailure::notSaved, std::string(kCouldNotSave)};
  if (!writeAll(file.fd(), content)) return UploadError{UploadFailure::notSaved, "write error"};
  if (!file.publish()) return UploadError{UploadFailure::notSaved, std::string(kCouldNotSave)};
  return name;
}

namespace {

// The bytes of the regular files in `directory`, links not followed; 0 when it cannot be read.
std::uint64_t bytesIn(const std::string& directory) {
  std::error_code ec;
  std::uint64_t bytes = 0;
  for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code statError;
    if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
    const auto size = it->file_size(statError);
    if (!statError) bytes += size;
  }
  return bytes;
}

}  // namespace

Uploads::Uploads(std::string directory, std::uint64_t quotaBytes)
    : directory_(std::move(directory)), quota_(quotaBytes), held_(bytesIn(directory_)) {}

base::Result<std::string, UploadError> Uploads::store(std::string_view fileName, std::string_view content) {
  // What is not an image is refused as such, full or not.
  if (auto extension = checkedExtension(fileName, content); !extension) return std::move(extension).error();
  {
    // Taken before the write, so that uploads stored at once cannot pass the quota together.
    std::lock_guard lock(mu_);
    if (quota_ != 0 && (content.size() > quota_ || held_ > quota_ - content.size())) {
      return UploadError{UploadFailure::full, "uploads are full: at most " + std::to_string(quota_) + " bytes"};
    }
    held_ += content.size();
  }
  auto stored = storeUpload(fileName, content, directory_);
  if (!stored) {
    std::lock_guard lock(mu_);
    held_ -= content.size();
  }
  return stored;
}

std::uint64_t Uploads::heldBytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace palaverly::services

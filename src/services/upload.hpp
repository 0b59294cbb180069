#pragma once
// Image uploads: an image stored under a fresh random name in the uploads directory, which
// messages then show by its URL "/uploads/NAME".
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::services {

enum class UploadFailure {
  unsupportedType,  // the file's name does not end in an image extension
  notThatImage,     // the bytes are not an image of the type the name says
  full,             // the uploads would pass their quota
  notSaved,         // the file could not be made or written
};

struct UploadError {
  UploadFailure failure;
  // "unsupported image type", "not a TYPE image", "uploads are full: at most N bytes", "could
  // not save file" or "write error"
  std::string message;
};

// Stores `content` as "<uuid><extension>" in `directory`, the extension lower-cased from the
// last "." of `fileName` (".png" when it has none), and gives the stored name. Only an image of
// the type the extension says is stored, by its signature, so that no page is handed HTML or
// SVG under an image's name. The name appears only once the whole content is written; a failed
// write leaves no file.
base::Result<std::string, UploadError> storeUpload(std::string_view fileName, std::string_view content,
                                                   const std::string& directory = "uploads");

// The uploads directory under a bound on the bytes it holds, so that uploads cannot fill the disk
// (which would then break the chat log). What is there at start is counted once; each upload is
// added as it is stored, and files removed while the server runs count until its next start.
// Safe to use from any thread.
class Uploads {
 public:
  // `quotaBytes` 0: no bound.
  Uploads(std::string directory, std::uint64_t quotaBytes);

  // storeUpload within the quota: an upload that would take the bytes held past it stores
  // nothing and fails as `full`.
  base::Result<std::string, UploadError> store(std::string_view fileName, std::string_view content);
  std::uint64_t heldBytes() const;

 private:
  const std::string directory_;
  const std::uint64_t quota_;
  mutable std::mutex mu_;
  std::uint64_t held_ = 0;  // counted at start, and every upload stored or being stored since
};

}  // namespace palaverly::services

#pragma once
// Image uploads: an image stored under a fresh random name in the uploads directory, which
// messages then show by its URL "/uploads/NAME".
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace palaverly::services {

enum class UploadFailure {
  unsupportedType,  // the file's name does not end in an image extension
  notSaved,         // the file could not be made or written
};

struct UploadError {
  UploadFailure failure;
  std::string message;  // "unsupported image type", "could not save file" or "write error"
};

// Stores `content` as "<uuid><extension>" in `directory`, the extension lower-cased from the
// last "." of `fileName` (".png" when it has none), and gives the stored name. The name appears
// only once the whole content is written; a failed write leaves no file.
base::Result<std::string, UploadError> storeUpload(std::string_view fileName, std::string_view content,
                                                   const std::string& directory = "uploads");

}  // namespace palaverly::services

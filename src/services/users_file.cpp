/*
 * Reads and writes the users file and makes and checks the keys whose hashes it holds. An update
 * locks the file's directory, parses the current text into people, hands them to the caller's
 * change, then formats them and renames a new file into place; the lock lasts until the update
 * returns. Parsing fails at the first bad line, so a change never starts from a partly read list.
 * The functions that call libsodium share one initialisation, which each runs before anything
 * else.
 */
#include "services/users_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "chat/names.hpp"

namespace palaverly::services {
namespace {

void initSodium() {
  // sodium_init is safe to call from several threads; once is enough.
  static const int ready = sodium_init();
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure, so
  // only a negative result ends the process.
  if (ready < 0) std::abort();
}

std::string systemReason(int error) { return std::strerror(error); }

bool looksLikeKeyHash(std::string_view hash) {
  // The size must stay below crypto_pwhash_STRBYTES because that constant counts the terminating
  // zero. Only the prefix and the length are tested here; the rest of the hash is first read when
  // a key is verified.
  return hash.starts_with("$argon2") && hash.size() < crypto_pwhash_STRBYTES;
}

std::optional<std::int64_t> readMilliseconds(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a minus sign and stops quietly at the first character that is no digit: "12x"
  // gives 12 with `end` at the "x", so `end` must be the end of the text. A number too large for
  // 64 bits comes back as an error. The empty test goes first because front() needs a character.
  if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The directory's lock, held while the file is read, changed and replaced.
class DirectoryLock {
 public:
  static base::Result<DirectoryLock> take(const std::filesystem::path& directory) {
    // The lock is on the directory, not on the users file, because each rename puts a new file
    // under that name: a lock on the old one would not hold off a process that opens the new one.
    base::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::failure("open " + directory.string() + ": " + systemReason(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::failure("lock " + directory.string() + ": " + systemReason(errno));
    }
    return DirectoryLock(std::move(fd));
  }

 private:
  explicit DirectoryLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it lets the lock go
};

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  // A bare "users" has an empty parent path, which open would refuse, so it stands for the current
  // directory.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::optional<std::string> personNameProblem(std::string_view name, const ReservedName& reserved) {
  if (name.empty()) return std::string("name is empty");
  if (auto problem = chat::userNameProblem(name)) return problem;
  // An empty ReservedName is allowed and reserves nothing; calling it untested would throw
  // std::bad_function_call.
  if (reserved && reserved(name)) return "\"" + std::string(name) + "\" is the server's own name";
  return std::nullopt;
}

base::Result<std::vector<Person>> parseUsersFile(std::string_view text, const ReservedName& reserved) {
  std::vector<Person> people;
  std::vector<std::string> lowered;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line feed. Empty lines are skipped only after they are counted,
    // so the number in an error is the one an editor shows.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const auto fail = [lineNumber](std::string why) {
      return base::failure("line " + std::to_string(lineNumber) + ": " + why);
    };
    const std::size_t first = line.find('\t');
    // With no first tab `second` is npos too, so the one test below catches a line with no tab or
    // with one, and the rest of it a third tab.
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos) {
      return fail("not NAME, key hash and valid-from separated by tabs");
    }
    Person person{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)), 0};
    if (auto problem = personNameProblem(person.name, reserved)) return fail(*problem);
    if (!looksLikeKeyHash(person.keyHash)) return fail("the key hash is not one of crypto_pwhash_str");
    auto validFrom = readMilliseconds(line.substr(second + 1));
    if (!validFrom) return fail("the valid-from time is not a number of milliseconds");
    person.validFromMs = *validFrom;
    std::string name = base::toLower(person.name);
    for (const std::string& earlier : lowered) {
      if (earlier == name) return fail("\"" + person.name + "\" is there twice");
    }
    lowered.push_back(std::move(name));
    people.push_back(std::move(person));
  }
  return people;
}

std::string formatUsersFile(const std::vector<Person>& people) {
  std::string text;
  for (const Person& person : people) {
    text += person.name + "\t" + person.keyHash + "\t" + std::to_string(person.validFromMs) + "\n";
  }
  return text;
}

base::Result<std::string> readTextFile(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::failure("cannot read " + path.string() + ": " + systemReason(errno));
  std::string text;
  char block[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::failure("cannot read " + path.string() + ": " + systemReason(errno));
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
  }
}

base::Result<void> replaceFile(const std::filesystem::path& path, std::string_view contents) {
  // mkostemp writes the chosen name over the X's, so `temporary` then names the real file. It lies
  // beside the target because rename cannot cross file systems.
  std::string temporary = path.string() + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return base::failure("cannot write beside " + path.string() + ": " + systemReason(errno));
  const auto fail = [&](std::string what) {
    // Kept before unlink, which may set errno itself and hide the real reason.
    const int error = errno;
    ::unlink(temporary.c_str());
    return base::failure(what + " " + temporary + ": " + systemReason(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  std::size_t written = 0;
  // write may take fewer bytes than it was given, so the loop goes on from what was taken.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    written += static_cast<std::size_t>(n);
  }
  // The contents go to disk before the rename; otherwise a crash could leave the new name on a
  // file whose data never arrived.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename");
  // The rename itself is on disk only once the directory is.
  base::UniqueFd directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) (void)::fsync(directory.get());
  return {};
}

base::Result<std::vector<Person>> updateUsersFile(
    const std::filesystem::path& path, const ReservedName& reserved,
    const std::function<base::Result<void>(std::vector<Person>&)>& change) {
  auto lock = DirectoryLock::take(directoryOf(path));
  if (!lock) return std::move(lock).error();
  std::vector<Person> people;
  struct stat status {};
  // Only ENOENT means that there are no people yet. After another stat failure the read is still
  // tried and its error returned, since an empty list would otherwise replace a file that exists.
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) {
    auto text = readTextFile(path);
    if (!text) return std::move(text).error();
    auto parsed = parseUsersFile(*text, reserved);
    if (!parsed) return base::failure(path.string() + " " + parsed.error().message);
    people = std::move(*parsed);
  }
  if (auto changed = change(people); !changed) return std::move(changed).error();
  if (auto written = replaceFile(path, formatUsersFile(people)); !written) return std::move(written).error();
  return people;
}

std::string newPersonKey(std::string_view name) {
  initSodium();
  std::string secret(32, '\0');
  randombytes_buf(secret.data(), secret.size());
  // The base64url alphabet has no dot, so the first dot in a key ends the name.
  return base::encodeBase64Url(name) + "." + base::encodeBase64Url(secret);
}

// Only the part before the dot is looked at, so a name from here proves nothing about the key;
// personKeyMatches does that. The 200 bounds the encoded name before it is decoded.
std::optional<std::string> nameOfPersonKey(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 200) return std::nullopt;
  auto name = base::decodeBase64Url(key.substr(0, dot));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

base::Result<std::string> hashPersonKey(std::string_view key) {
  initSodium();
  char hash[crypto_pwhash_STRBYTES];
  // Each call draws a new salt, so hashing one key twice gives two different strings. A key is
  // therefore checked with personKeyMatches, never by comparing hashes.
  if (crypto_pwhash_str(hash, key.data(), key.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return base::failure("no memory for the key's hash");
  }
  return std::string(hash);
}

bool personKeyMatches(const std::string& keyHash, std::string_view key) {
  initSodium();
  return crypto_pwhash_str_verify(keyHash.c_str(), key.data(), key.size()) == 0;
}

std::string randomHex(std::size_t bytes) {
  initSodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a terminating zero, which pop_back removes: 16 bytes need 33
  // characters here and give 32.
  std::string text(2 * bytes + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  text.pop_back();
  return text;
}

std::int64_t millisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace palaverly::services

// The users file: its lines and their faults, the keys a person is given and checked by, the
// live list's re-reads, and the sessions that logged out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "services/ended_sessions.hpp"
#include "services/people.hpp"
#include "services/users_file.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"

namespace palaverly::services {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A hash of the right form; only the tests of keys need real ones (a tenth of a second each).
const std::string kHash = "$argon2id$v=19$m=65536,t=2,p=1$c72lEZH1x3wHqKNLGQ2hCQ$CTl/699CwrV8OlwVBrC+RrF6hcWzXEaVtSbzK+Vgi6M";

// Compares exactly, so of the names used here only "Zarel" and "system" in this spelling are
// reserved.
const ReservedName kReserved = [](std::string_view name) { return name == "Zarel" || name == "system"; };

// Builds one line of the file: three fields parted by tabs, ended by a newline. The defaults let a
// test spell out only the field it is about.
std::string line(std::string_view name, std::string_view hash = kHash, std::string_view validFrom = "17") {
  return std::string(name) + "\t" + std::string(hash) + "\t" + std::string(validFrom) + "\n";
}

// The blank line between the two people is skipped on reading and is not written back, so the
// formatted text equals the input without it. An empty file is a valid list of nobody, not an
// error.
TEST(UsersFile, ReadsPeopleAndWritesThemBackAsTheyWere) {
  const std::string text = line("alice") + "\n" + line("Bob Ö-2", kHash, "1798854069825");
  auto people = parseUsersFile(text, kReserved);
  ASSERT_TRUE(people) << people.error().message;
  ASSERT_EQ(people->size(), 2u);
  EXPECT_EQ((*people)[1].name, "Bob Ö-2");
  EXPECT_EQ((*people)[1].keyHash, kHash);
  EXPECT_EQ((*people)[1].validFromMs, 1798854069825);
  EXPECT_EQ(formatUsersFile(*people), line("alice") + line("Bob Ö-2", kHash, "1798854069825"));
  auto none = parseUsersFile("", kReserved);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The name becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores.
struct BadFile {
  const char* name;
  std::string text;
  std::string error;
};

class BadUsersFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadUsersFiles, AreRefusedWithTheLineAndWhy) {
  auto people = parseUsersFile(GetParam().text, kReserved);
  ASSERT_FALSE(people);
  EXPECT_EQ(people.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadUsersFiles,
    ::testing::Values(
        BadFile{"TwoFields", line("alice") + "bob\t" + kHash + "\n", "line 2: not NAME, key hash and valid-from separated by tabs"},
        BadFile{"FourFields", "bob\t" + kHash + "\t1\t2\n", "line 1: not NAME, key hash and valid-from separated by tabs"},
        BadFile{"NoName", line(""), "line 1: name is empty"},
        BadFile{"NameRule", line("a] b"), "line 1: name must not hold \"] \""},
        BadFile{"LongName", line(std::string(101, 'x')), "line 1: name is longer than 100 bytes"},
        BadFile{"Reserved", line("alice") + "\n" + line("Zarel"), "line 3: \"Zarel\" is the server's own name"},
        BadFile{"PlainDigest", line("alice", "5e884898da28047151d0e56f8dc62927"), "line 1: the key hash is not one of crypto_pwhash_str"},
        BadFile{"ValidFromNotANumber", line("alice", kHash, "soon"), "line 1: the valid-from time is not a number of milliseconds"},
        BadFile{"ValidFromNegative", line("alice", kHash, "-5"), "line 1: the valid-from time is not a number of milliseconds"},
        BadFile{"CarriageReturn", "alice\t" + kHash + "\t17\r\n", "line 1: the valid-from time is not a number of milliseconds"},
        BadFile{"TwiceInAnyCase", line("Ärger") + line("äRGER"), "line 2: \"äRGER\" is there twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PersonKeys, NameTheirPersonAndMatchOnlyTheirOwnHash) {
  const std::string key = newPersonKey("Bob Ö");
  EXPECT_EQ(nameOfPersonKey(key), "Bob Ö");
  // Two keys for the same name differ, so a key carries more than the name.
  EXPECT_NE(newPersonKey("Bob Ö"), key);
  // None of these names a person: among them are texts with no dot, one with nothing before the
  // dot, and one whose first part has characters outside the encoding.
  for (const char* notAKey : {"", "plain", ".abc", "!!.abc", "YWxpY2U"}) EXPECT_FALSE(nameOfPersonKey(notAKey)) << notAKey;

  auto hash = hashPersonKey(key);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  // Looks for the part after the dot, which is the secret half of the key; the stored hash must
  // not contain it.
  EXPECT_EQ(hash->find(key.substr(key.find('.') + 1)), std::string::npos);
  EXPECT_TRUE(personKeyMatches(*hash, key));
  EXPECT_FALSE(personKeyMatches(*hash, key + "x"));
  // A fresh key for the same person fails too, so the match rests on the secret and not on the
  // name.
  EXPECT_FALSE(personKeyMatches(*hash, newPersonKey("Bob Ö")));
}

class LivePeople : public ::testing::Test {
 protected:
  void write(const std::vector<Person>& people) { writeFile(path, formatUsersFile(people)); }
  // ASSERT macros need a function that returns void, so this one records the failure and returns
  // null. Callers must therefore assert on the pointer before using it.
  std::unique_ptr<People> open() {
    auto people = People::open(path, kReserved);
    EXPECT_TRUE(people) << people.error().message;
    return people ? std::move(*people) : nullptr;
  }
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::filesystem::path path = dir.path() / "users";
};

// isPerson wants the exact spelling, while namesPerson ignores case. "Alice" is thus not the
// person "alice", yet the name counts as taken.
TEST_F(LivePeople, AKeyIsRememberedOnlyForTheHashItPassed) {
  const std::string key = newPersonKey("alice");
  write({{"alice", *hashPersonKey(key), 5}, {"Bob", kHash, 6}});
  auto people = open();
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->active());
  EXPECT_TRUE(people->isPerson("alice"));
  EXPECT_FALSE(people->isPerson("Alice"));
  EXPECT_TRUE(people->namesPerson("ALICE"));
  EXPECT_TRUE(people->namesPerson("bob"));
  EXPECT_FALSE(people->namesPerson("carol"));
  EXPECT_EQ(people->validFromMs("Bob"), 6);

  // The order of these checks matters: a key is remembered only once keyMatches has passed it, so
  // this must come before the successful match below. Failed matches for "Bob" and "carol" leave
  // nothing behind for "alice".
  EXPECT_FALSE(people->keyRemembered("alice", key));
  EXPECT_FALSE(people->keyMatches("Bob", key));
  EXPECT_FALSE(people->keyMatches("carol", key));
  EXPECT_TRUE(people->keyMatches("alice", key));
  EXPECT_TRUE(people->keyRemembered("alice", key));
  EXPECT_FALSE(people->keyRemembered("alice", key + "x"));

  // A reset: the old key was remembered for the old hash, and passes no more.
  const std::string newKey = newPersonKey("alice");
  write({{"alice", *hashPersonKey(newKey), 7}});
  // Nothing in the live list changes when the file is written; the new hash counts, and Bob is
  // gone, only from this reload on.
  ASSERT_TRUE(people->reload());
  EXPECT_FALSE(people->keyRemembered("alice", key));
  EXPECT_FALSE(people->keyMatches("alice", key));
  EXPECT_TRUE(people->keyMatches("alice", newKey));
  EXPECT_FALSE(people->isPerson("Bob"));
}

// reloadIfChanged has three outcomes: nothing when the file is as it was last seen, a failure when
// it changed but cannot be read, and otherwise the result of the new list. A failure leaves the
// old list in force, so a slip in editing the file locks nobody out.
TEST_F(LivePeople, AFileThatDoesNotReadLeavesTheListAsItWas) {
  write({{"alice", kHash, 5}});
  auto people = open();
  ASSERT_TRUE(people);
  EXPECT_FALSE(people->reloadIfChanged()) << "nothing changed";

  writeFile(path, line("alice") + line("bob", "plain"));
  auto read = people->reloadIfChanged();
  ASSERT_TRUE(read);
  // The outer optional says that a read was tried, the inner result how it went, hence the second
  // dereference.
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().message, path.string() + " line 2: the key hash is not one of crypto_pwhash_str");
  EXPECT_TRUE(people->isPerson("alice"));
  EXPECT_FALSE(people->isPerson("bob"));
  EXPECT_FALSE(people->reloadIfChanged()) << "a broken file is read once";

  // A file that has vanished counts as a change that fails to read, and "alice" stays known.
  std::filesystem::remove(path);
  read = people->reloadIfChanged();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(people->isPerson("alice"));

  write({{"bob", kHash, 1}});
  read = people->reloadIfChanged();
  // Both layers are checked, since the value two dereferences down exists only after a successful
  // read.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, 1u);
  EXPECT_TRUE(people->isPerson("bob"));
  EXPECT_FALSE(people->isPerson("alice"));
}

TEST_F(LivePeople, EndingSessionsMovesValidFromAndKeepsOthersLines) {
  write({{"alice", kHash, 5}, {"bob", kHash, 6}});
  auto people = open();
  ASSERT_TRUE(people);
  // A line added since the server read the file, as `palaverly user add` writes it.
  write({{"alice", kHash, 5}, {"bob", kHash, 6}, {"carol", kHash, 8}});
  // Taken before the call, so the new valid-from time cannot be earlier than it.
  const std::int64_t before = millisecondsNow();
  ASSERT_TRUE(people->endSessions("alice"));
  EXPECT_GE(*people->validFromMs("alice"), before);
  EXPECT_EQ(people->validFromMs("bob"), 6);
  // "carol" was never loaded by a reload here. That she is known shows that endSessions reads the
  // file again before writing, without which her line would be lost.
  EXPECT_TRUE(people->isPerson("carol"));
  auto onDisk = parseUsersFile(readFile(path), kReserved);
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->size(), 3u);
  EXPECT_EQ((*onDisk)[0].validFromMs, *people->validFromMs("alice"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions: only the owner may read and
  // write.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(people->endSessions("dave"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The arguments of end are the id, its expiry and the current time; open takes the path, the
// current time and the most ids to hold. At time 1000 the three ids fill the list and "dd" is
// refused. At 1600 "bb", which expired at 1500, gives up its place.
TEST(EndedSessionsList, OutlivesARestartForgetsWhatExpiredAndStaysBounded) {
  TempDir dir;
  const auto path = dir.path() / "ended-sessions";
  {
    auto ended = EndedSessions::open(path, 1000, 3);
    ASSERT_TRUE(ended);
    EXPECT_TRUE((*ended)->end("aa", 2000, 1000));
    EXPECT_TRUE((*ended)->end("bb", 1500, 1000));
    EXPECT_TRUE((*ended)->end("cc", 3000, 1000));
    EXPECT_FALSE((*ended)->end("dd", 3000, 1000)) << "full of ids that still count";
    EXPECT_FALSE((*ended)->ended("dd"));
    EXPECT_TRUE((*ended)->end("dd", 3000, 1600)) << "bb has expired and made room";
    (*ended)->endSharedSessions(123456);
  }
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Opened at 2500, so "aa" with expiry 2000 is dropped, while "cc" and "dd" with 3000 still
  // count. The shared valid-from time is kept in the same file.
  auto again = EndedSessions::open(path, 2500, 3);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->ended("aa")) << "expired before the restart";
  EXPECT_FALSE((*again)->ended("bb"));
  EXPECT_TRUE((*again)->ended("cc"));
  EXPECT_TRUE((*again)->ended("dd"));
  EXPECT_EQ((*again)->sharedValidFromMs(), 123456);

  writeFile(path, "cc\t3000\nnot a line\n");
  // One bad line makes the whole file fail to open, although the line before it is well formed.
  auto broken = EndedSessions::open(path, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, path.string() + " line 2: not ID<TAB>TIME");
}

}  // namespace
}  // namespace palaverly::services

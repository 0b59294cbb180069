#pragma once
// What a user name and a room name may hold: the chat log keeps both on one line, between
// brackets, so a name with a line break, a control byte or "] " would read back as another
// message or another person.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palaverly::chat {

constexpr std::size_t kLongestUserName = 100;
constexpr std::size_t kLongestRoomName = 256;

// Why `name` cannot be a user name (a page's, a script's "from", a pad entry's author), as the
// person is told; nullopt when it can. The empty name is left to the caller (a page joins as
// "anon", the send API asks for a "from").
std::optional<std::string> userNameProblem(std::string_view name);

// The same for a room name: no control byte, at most 256 bytes.
std::optional<std::string> roomNameProblem(std::string_view room);

}  // namespace palaverly::chat

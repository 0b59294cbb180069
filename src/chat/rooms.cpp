/*
 * Works out from a direct room's name alone who belongs to it. A person's name may hold the same
 * "-" that separates people, so directRoomPeople uses the agents' keys as fixed separators, or
 * lists the possible cuts when none is present. inRoom looks a name up in that sorted list, which
 * is built again on each call for a direct room.
 */
#include "chat/rooms.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace palaverly::chat {
namespace {

std::string joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string name;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) name += '-';
    name.append(parts[i]);
  }
  return name;
}

}  // namespace

std::vector<std::string> directRoomPeople(std::string_view room, const std::vector<std::string>& agentKeys) {
  std::vector<std::string> people;
  if (!isDirectRoom(room)) return people;
  const std::string lowered = base::toLower(room.substr(3));
  std::vector<std::string_view> parts;
  for (std::string_view rest = lowered;;) {
    const std::size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Parts are lowered and hold no "-", so a key must be lowered and without "-" to match.
  const auto isAgent = [&](std::string_view part) {
    return std::find(agentKeys.begin(), agentKeys.end(), part) != agentKeys.end();
  };
  bool agentFound = false;
  // The runs of parts between the agents' parts are the people.
  for (std::size_t start = 0, i = 0; i <= parts.size(); ++i) {
    // The extra round at parts.size() closes the last run: with the key "bot", "dm:bot-Ann-Lee"
    // gives "ann-lee".
    if (i < parts.size() && !isAgent(parts[i])) continue;
    if (i < parts.size()) agentFound = true;
    if (i > start) people.push_back(joined(parts, start, i));
    start = i + 1;
  }
  if (!agentFound) {
    // The loop took the whole name as one run; the cuts replace it, so "a-b-c" gives "a", "a-b",
    // "b-c" and "c".
    people.clear();
    for (std::size_t cut = 1; cut < parts.size(); ++cut) {
      people.push_back(joined(parts, 0, cut));
      people.push_back(joined(parts, cut, parts.size()));
    }
    if (parts.size() == 1) people.push_back(std::string(parts[0]));
  }
  std::sort(people.begin(), people.end());
  people.erase(std::unique(people.begin(), people.end()), people.end());
  return people;
}

bool inRoom(std::string_view room, std::string_view name, const std::vector<std::string>& agentKeys) {
  if (!isDirectRoom(room)) return true;
  const auto people = directRoomPeople(room, agentKeys);
  return std::binary_search(people.begin(), people.end(), base::toLower(name));
}

}  // namespace palaverly::chat

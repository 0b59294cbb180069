#pragma once
// Who a direct room is for. A direct room "dm:A-B" is private to its people: its frames go only
// to their pages, and its messages only into their history.
#include <string>
#include <string_view>
#include <vector>

namespace palaverly::chat {

inline bool isDirectRoom(std::string_view room) { return room.starts_with("dm:"); }

// The people of a direct room, lowered: the room's name after "dm:" cut at its "-"s into
// parts, the parts that are agents' keys left out (as the agent rule finds a room's agent),
// and the rest, joined again with "-", one person, whose name may hold a "-". With no agent's
// part, each way of cutting the name in two at a "-" gives two people. Sorted, without
// repeats.
std::vector<std::string> directRoomPeople(std::string_view room, const std::vector<std::string>& agentKeys);

// Whether `name` (as given, any letter case) is one of the people of `room`; every name is in
// a room that is not direct.
bool inRoom(std::string_view room, std::string_view name, const std::vector<std::string>& agentKeys);

}  // namespace palaverly::chat

/*
 * Builds the message that announces typing; its room stays at the default when the room is
 * "group".
 */
#include "chat/typing.hpp"

#include "base/timestamp.hpp"

namespace palaverly::chat {

Message typingNotice(std::string user, std::string room) {
  Message notice;
  notice.timestamp = base::timestampNow();
  notice.user = std::move(user);
  if (room != "group") notice.room = std::move(room);
  notice.kind = "typing";
  return notice;
}

}  // namespace palaverly::chat

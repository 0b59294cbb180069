/*
 * Turns a message into one text frame and queues it on the fan-out for the audience the registry
 * picks. Only publish adds a log line. The fan-out is built on the appender and the registry on
 * the fan-out.
 */
#include "chat/room.hpp"

#include <utility>

namespace palaverly::chat {
namespace {

// Moves only the runners out of `settings`; agentKeys stays for the registry, built later.
FanOut::Settings fanOutSettings(RoomSettings& settings) {
  return {std::move(settings.batchRunner), settings.shards, std::move(settings.delayedRunner)};
}

}  // namespace

Room::Room(ChatLogFile log, base::PagesMemory& memory, RoomSettings settings)
    : appender_(std::move(log)),
      fanOut_(appender_, memory, fanOutSettings(settings)),
      registry_(fanOut_, std::move(settings.agentKeys)) {}

Room::Room(ChatLogFile log, RoomSettings settings)
    : appender_(std::move(log)),
      fanOut_(appender_, fanOutSettings(settings)),
      registry_(fanOut_, std::move(settings.agentKeys)) {}

void Room::publish(const Message& message) {
  fanOut_.queue(textFrame(message), formatLogLine(message), registry_.audienceOf(message));
}

void Room::broadcast(const Message& message) { fanOut_.queue(textFrame(message), {}, registry_.audienceOf(message)); }

void Room::broadcastToOthers(const Message& message) {
  auto audience = registry_.othersOf(message);
  // Null means nobody here, but from audienceOf it means every page, so it must not be queued.
  if (audience) fanOut_.queue(textFrame(message), {}, std::move(audience), 0, true);
}

base::Result<void> Room::health() const {
  // Comes first, so a stopping server is unavailable even with a healthy log.
  if (registry_.closing()) return base::failure(base::ErrorKind::unavailable, "server is stopping");
  return appender_.health();
}

base::Result<std::unique_ptr<Room>> openRoom(const std::string& logPath, RoomSettings settings) {
  auto log = ChatLogFile::open(logPath);
  if (!log) return std::move(log).error();
  return std::make_unique<Room>(std::move(*log), std::move(settings));
}

}  // namespace palaverly::chat

#include "chat/page_registry.hpp"

#include <algorithm>
#include <utility>

#include "base/metrics.hpp"
#include "base/unicode.hpp"
#include "base/websocket_frame.hpp"
#include "chat/log_pages.hpp"
#include "chat/rooms.hpp"

namespace palaverly::chat {
namespace {

// Lines of the chat log that a newcomer is sent.
constexpr std::size_t kHistoryLines = 100;

base::SharedFrames pingFrameBlock() {
  std::string frame;
  base::appendFrame(frame, base::kOpPing, {});
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

PageRegistry::PageRegistry(FanOut& fanOut, std::vector<std::string> agentKeys)
    : fanOut_(fanOut), agentKeys_(std::move(agentKeys)), pingFrame_(pingFrameBlock()) {}

bool PageRegistry::mayRead(std::string_view room, std::string_view asker) const {
  return inRoom(room, asker, agentKeys_);
}

std::shared_ptr<const Audience> PageRegistry::audienceOf(const Message& message) const {
  if (!isDirectRoom(message.room)) return nullptr;
  // A direct room's frame is for its people, and for its sender, who may be none of them.
  Audience audience;
  auto& people = audience.names;
  people = directRoomPeople(message.room, agentKeys_);
  std::string sender = base::toLower(message.user);
  if (!std::binary_search(people.begin(), people.end(), sender)) {
    people.insert(std::upper_bound(people.begin(), people.end(), sender), std::move(sender));
  }
  return std::make_shared<const Audience>(std::move(audience));
}

std::shared_ptr<const Audience> PageRegistry::othersOf(const Message& message) const {
  Audience audience;
  std::string sender = base::toLower(message.user);
  if (isDirectRoom(message.room)) {
    audience.names = directRoomPeople(message.room, agentKeys_);
    std::erase(audience.names, sender);
    if (audience.names.empty()) return nullptr;
  } else {
    audience.names.push_back(std::move(sender));
    audience.allBut = true;
  }
  return std::make_shared<const Audience>(std::move(audience));
}

// Under presenceMu_, so that the frames of the changes are queued in the order of the changes.
// A person's go to every page, their own too: frames for one audience in a row are one block,
// which keeps a burst of joins cheap.
void PageRegistry::broadcastPresence(const std::optional<Message>& change) {
  if (!change) return;
  fanOut_.queue(textFrame(*change), {}, audienceOf(*change), presence_.lastChange(), true);
  presence_.forgetUpTo(fanOut_.presenceEverywhere(presence_.lastChange()));
}

void PageRegistry::agentTurnStarted(std::string_view agent, std::string_view room) {
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.turnStarted(agent, room));
}

void PageRegistry::agentTurnEnded(std::string_view agent, std::string_view room) {
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.turnEnded(agent, room));
}

PageRegistry::Membership PageRegistry::join(std::shared_ptr<base::FrameSink> page, std::string user) {
  base::FrameSink& joined = *page;
  const std::size_t index = nextShard_.fetch_add(1, std::memory_order_relaxed) % fanOut_.shardCount();
  Shard& shard = fanOut_.shard(index);
  std::shared_ptr<const ChatLogFile> historyLog;
  std::uint64_t historyEnd;
  std::uint64_t presenceSeen;
  std::string presenceFrames;
  Presence::Person* person;
  {
    // Under the lock every change is queued under: the changes after the last one written to
    // the shard reach the page live, and its list is the room as it stood before them. So is
    // the arrival of its own person, when it is one: it follows the list.
    std::lock_guard presenceLock(presenceMu_);
    {
      std::lock_guard lock(shard.mu);
      if (closingAll_) {
        joined.startWriting({});
        joined.goAway();
        return Membership(*this, &joined, index, nullptr);
      }
      // The shard's own end: batches queued for it and not yet written reach the page live.
      historyLog = shard.deliveredLog;
      historyEnd = shard.deliveredLogEnd;
      presenceSeen = shard.deliveredPresence.load(std::memory_order_relaxed);
      shard.add(Shard::Page{std::move(page), base::toLower(user)});
    }
    Presence::Joined joinedAs = presence_.pageJoined(user);
    person = joinedAs.person;
    // The list first: the broadcast may write its shard at once and let the change be forgotten.
    presence_.appendJoinFrames(presenceFrames, presenceSeen, [&](std::string_view room) { return mayRead(room, user); });
    broadcastPresence(joinedAs.online);
  }
  Membership membership(*this, &joined, index, person);
  sendHistory(joined, *historyLog, historyEnd, user, std::move(presenceFrames));
  return membership;
}

void PageRegistry::sendHistory(base::FrameSink& page, const ChatLogFile& log, std::uint64_t logEnd,
                               std::string_view user, std::string presenceFrames) const {
  // The whole history is one block of frames, so that it leaves in one write. It counts toward
  // the page's bound as the oldest block, which may be larger than the bound (100 lines of up to
  // 64 KiB); the pages' account bounds what many pages hold of it.
  std::string frames;
  for (const auto& message : messagesBefore(log, logEnd, kHistoryLines).messages) {
    if (isDirectRoom(message.room) && !mayRead(message.room, user)) continue;
    base::appendTextFrame(frames, encodeMessage(message));
  }
  std::vector<base::SharedFrames> first;
  if (!frames.empty()) first.push_back(fanOut_.block(std::move(frames)));
  if (!presenceFrames.empty()) first.push_back(fanOut_.block(std::move(presenceFrames)));
  page.startWriting(std::move(first));
  fanOut_.enforceMemory();
}

void PageRegistry::leave(const base::FrameSink* page, std::size_t shard, Presence::Person* person) {
  std::shared_ptr<base::FrameSink> last;  // a page's last owner may be the registry: let go unlocked
  {
    Shard& home = fanOut_.shard(shard);
    std::lock_guard lock(home.mu);
    auto& pages = home.pages;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].sink.get() != page) continue;
      last = std::move(home.removeAt(i).sink);
      break;
    }
  }
  // Also for a page the fan-out dropped already: the person is online while any page's session is.
  if (!person) return;
  std::lock_guard lock(presenceMu_);
  broadcastPresence(presence_.pageLeft(person));
}

std::size_t PageRegistry::pageCount() {
  std::size_t count = 0;
  for (std::size_t i = 0; i < fanOut_.shardCount(); ++i) {
    Shard& shard = fanOut_.shard(i);
    std::lock_guard lock(shard.mu);
    count += shard.pages.size();
  }
  return count;
}

void PageRegistry::pingPages() {
  for (std::size_t s = 0; s < fanOut_.shardCount(); ++s) {
    Shard& shard = fanOut_.shard(s);
    std::lock_guard lock(shard.mu);
    for (std::size_t i = 0; i < shard.pages.size();) {
      if (shard.pages[i].sink->ping(pingFrame_)) {
        ++i;
      } else {
        base::Metrics::add(base::metrics().pingsUnanswered);
        shard.removeAt(i);
      }
    }
  }
}

std::vector<std::shared_ptr<base::FrameSink>> PageRegistry::closeAllPages() {
  std::vector<std::shared_ptr<base::FrameSink>> pages;
  // Set first: a page that joins a shard after its turn below is closed by its join.
  closingAll_ = true;
  for (std::size_t s = 0; s < fanOut_.shardCount(); ++s) {
    Shard& shard = fanOut_.shard(s);
    std::lock_guard lock(shard.mu);
    for (auto& entry : shard.pages) {
      entry.sink->goAway();
      pages.push_back(std::move(entry.sink));
    }
    shard.pages.clear();
    shard.byName.clear();
  }
  return pages;
}

PageRegistry::Membership::Membership(Membership&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      page_(other.page_),
      shard_(other.shard_),
      person_(other.person_) {}

PageRegistry::Membership& PageRegistry::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    registry_ = std::exchange(other.registry_, nullptr);
    page_ = other.page_;
    shard_ = other.shard_;
    person_ = other.person_;
  }
  return *this;
}

PageRegistry::Membership::~Membership() { leave(); }

void PageRegistry::Membership::leave() {
  if (!registry_) return;
  PageRegistry* registry = std::exchange(registry_, nullptr);
  registry->leave(page_, shard_, person_);
  registry->memberLeft();
}

void PageRegistry::memberLeft() {
  if (members_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::function<void()> done;
  {
    std::lock_guard lock(everyPageLeftMu_);
    done = std::move(everyPageLeft_);
    everyPageLeft_ = nullptr;
  }
  if (done) done();
}

void PageRegistry::whenEveryPageHasLeft(std::function<void()> done) {
  {
    std::lock_guard lock(everyPageLeftMu_);
    // A count that reaches 0 after this look finds `done` stored, under the same lock.
    if (members_.load(std::memory_order_acquire) != 0) {
      everyPageLeft_ = std::move(done);
      return;
    }
  }
  done();
}

}  // namespace palaverly::chat

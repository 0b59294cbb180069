#include "chat/shard.hpp"

#include <utility>

namespace palaverly::chat {

void Shard::add(Page page) {
  auto& slots = byName[page.name];
  page.nameSlot = slots.size();
  slots.push_back(pages.size());
  pages.push_back(std::move(page));
}

Shard::Page Shard::removeAt(std::size_t index) {
  Page removed = std::move(pages[index]);
  // Its slot in its name's list goes to that list's last page.
  const auto named = byName.find(removed.name);
  auto& slots = named->second;
  const std::size_t moved = slots.back();
  slots[removed.nameSlot] = moved;
  if (moved != index) pages[moved].nameSlot = removed.nameSlot;
  slots.pop_back();
  if (slots.empty()) byName.erase(named);
  // Its place in the shard goes to the shard's last page.
  const std::size_t last = pages.size() - 1;
  if (index != last) {
    pages[index] = std::move(pages[last]);
    byName[pages[index].name][pages[index].nameSlot] = index;
  }
  pages.pop_back();
  return removed;
}

}  // namespace palaverly::chat

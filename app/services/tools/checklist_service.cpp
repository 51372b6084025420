/*
 * Turns checklists into event contents and back, and rebuilds the current lines and ticks from the
 * events related to the root message. The root gives the first lines and the rule on who may act.
 * ChecklistState::of then replays the permitted edits to get the final lines, and only after that
 * matches the ticks against them. Nothing is stored between calls except the random generator
 * behind new line ids.
 */
#include "services/tools/checklist_service.h"

#include <chrono>
#include <random>
#include <unordered_map>

#include "kit/clock.h"
#include "l10n/tr.h"
#include "services/tools/tool_events.h"

namespace brelo::tools {

std::optional<Checklist> Checklist::fromEvent(const matrix::Event& event) {
  if (messageType(event) != kChecklistType) return std::nullopt;
  const auto* object = memberOf(event.content(), kChecklistType);
  if (!object || !object->is_object()) return std::nullopt;
  Checklist list;
  if (const auto* items = memberOf(*object, "items"); items && items->is_array()) {
    // A line without a readable id or text is skipped alone; the list is refused only when no line
    // is left.
    for (const auto& element : *items) {
      auto id = textAt(element, "id");
      auto text = textAt(element, "text");
      if (id && text) list.items.push_back({std::move(*id), std::move(*text)});
    }
  }
  if (list.items.empty()) return std::nullopt;
  list.title = textAt(*object, "title").value_or("");
  list.othersCanCheck = boolAt(*object, "others_can_check").value_or(true);
  return list;
}

nlohmann::json Checklist::toJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back({{"id", item.id}, {"text", item.text}});
  return {{"title", title}, {"items", out}, {"others_can_check", othersCanCheck}};
}

std::string Checklist::label() const { return title.empty() ? tr("Liste à cocher") : title; }

std::string Checklist::fallback() const {
  std::string lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) lines += '\n';
    lines += "☐ " + items[i].text;
  }
  return tr("☑️ {label}\n{v0}\n\n(Pour cocher, ouvre Brelo)", {{"label", label()}, {"v0", lines}});
}

nlohmann::json Checklist::content() const {
  return {{"msgtype", kChecklistType}, {"body", fallback()}, {kChecklistType, toJson()}};
}

// The author may act even when others_can_check is false.
bool Checklist::canCheck(std::string_view userId, std::string_view authorId) const {
  return userId == authorId || othersCanCheck;
}

nlohmann::json checklistAddContent(std::string_view checklistEventId, std::string_view itemId, std::string_view text) {
  return {{"m.relates_to", referenceTo(checklistEventId)},
          {"add", {{"id", itemId}, {"text", text}}},
          {"body", tr("☑️ Ligne ajoutée : {text}", {{"text", text}})}};
}

nlohmann::json checklistRemoveContent(std::string_view checklistEventId, std::string_view itemId) {
  return {{"m.relates_to", referenceTo(checklistEventId)}, {"remove", itemId}, {"body", tr("☑️ Ligne retirée")}};
}

// Unticking is an event of its own with false, since the latest check event of a line decides its
// state.
nlohmann::json checklistCheckContent(std::string_view checklistEventId, std::string_view itemId, bool checked) {
  return {{"m.relates_to", referenceTo(checklistEventId)},
          {"item", itemId},
          {"checked", checked},
          {"body", checked ? tr("☑️ A coché") : tr("☐ A décoché")}};
}

std::string newChecklistItemId() {
  // Uniqueness, not secrecy: the time does most of the work, the random part separates two lines
  // added in one microsecond.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(0, (1u << 20) - 1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    kit::Clock::current().wallNow().time_since_epoch())
                    .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number, so it becomes 0. The random part stays below 1,048,576, under 36^4 = 1,679,616, so it
  // needs at most four digits.
  return "l" + base36(static_cast<std::uint64_t>(micros < 0 ? 0 : micros)) + base36(draw(generator));
}

ChecklistState ChecklistState::of(const matrix::Event& checklistEvent, const Checklist& checklist,
                                  const std::vector<matrix::Event>& related) {
  auto ordered = foldOrder(related);
  const std::string& author = checklistEvent.sender();
  // The rights are checked here once, for edits and ticks alike, so the two walks below need no
  // check of their own.
  std::erase_if(ordered, [&](const matrix::Event* e) {
    return !refersTo(*e, checklistEvent.eventId()) || !checklist.canCheck(e->sender(), author);
  });

  // The lines in the order they came, with the places of the live ones by id, so that each edit
  // costs the same however long the list is.
  struct Slot {
    ChecklistItem item;
    bool alive = true;
  };
  std::vector<Slot> slots;
  // An id can have several places because the root's lines are not checked for duplicates;
  // additions are, through hasLine. Places stay valid because slots are only marked dead, never
  // erased, during the walk.
  std::unordered_map<std::string, std::vector<std::size_t>> live;
  std::size_t liveCount = 0;
  auto append = [&](ChecklistItem item) {
    // The id must be read before the item is moved away, and slots.size() is the place the line is
    // about to take.
    live[item.id].push_back(slots.size());
    slots.push_back({std::move(item), true});
    ++liveCount;
  };
  auto hasLine = [&](const std::string& id) {
    auto it = live.find(id);
    return it != live.end() && !it->second.empty();
  };
  for (const auto& item : checklist.items) append(item);

  for (const auto* e : ordered) {
    if (e->type() != kChecklistEditType) continue;
    if (const auto* add = memberOf(e->content(), "add"); add && add->is_object()) {
      auto id = textAt(*add, "id");
      auto text = textAt(*add, "text");
      if (id && text) {
        std::string trimmed = trimWhite(*text);
        // The limit counts live lines: a root with 60 lines keeps them all, but additions are
        // passed over until removals bring it to 49. A removed id is free again, and its new line
        // goes to the end.
        if (!trimmed.empty() && !hasLine(*id) && liveCount < kChecklistMaxLines)
          append({std::move(*id), std::move(trimmed)});
      }
    }
    // An event carrying both keys adds first, then removes.
    if (auto remove = textAt(e->content(), "remove")) {
      if (auto it = live.find(*remove); it != live.end()) {
        for (auto place : it->second) slots[place].alive = false;
        // The count must drop before the places are cleared; a repeated removal then subtracts 0.
        liveCount -= it->second.size();
        it->second.clear();
      }
    }
  }

  ChecklistState state;
  for (auto& slot : slots)
    if (slot.alive) state.items.push_back(std::move(slot.item));

  // Ticks are matched against the final lines: a tick on a line removed later is dropped.
  std::unordered_map<std::string, const matrix::Event*> latest;
  for (const auto* e : ordered) {
    if (e->type() != kChecklistCheckType) continue;
    auto item = textAt(e->content(), "item");
    if (!item || !hasLine(*item)) continue;
    auto [it, fresh] = latest.emplace(*item, e);
    // Ticks at times 100 and 200 leave the one at 200; at equal times the first one met stays.
    if (!fresh && e->originServerTs() > it->second->originServerTs()) it->second = e;
  }
  // A line whose latest event is not a tick gets no mark, and the mark names the sender of the
  // latest tick, not of the first.
  for (const auto& [id, e] : latest)
    if (boolAt(e->content(), "checked") == std::optional<bool>(true)) state.checks[id] = CheckMark{e->sender()};
  return state;
}

}  // namespace brelo::tools

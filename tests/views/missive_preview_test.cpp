// One-line previews of events, file sizes and the room list's times.
#include "views/missive_preview.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"
#include "services/tools/checklist_service.h"
#include "services/tools/poll_service.h"

namespace brelo {
namespace {

using nlohmann::json;

// Builds an event through the real parser, so a case holds what a sync could deliver. Keys in
// extra are laid over the defaults at the top level, which is how a case adds "unsigned" beside
// the content.
matrix::Event event(const std::string& type, json content, json extra = json::object()) {
  json raw = {{"event_id", "$e"}, {"type", type}, {"sender", "@ana:s"}, {"origin_server_ts", 1000},
              {"content", std::move(content)}};
  // Keys already in raw are replaced and new ones added, so this must come before the parse.
  raw.update(extra);
  auto e = matrix::Event::parse(raw, "!r:s");
  // Throwing stops the test at the bad fixture, where dereferencing an empty result would be
  // undefined behaviour.
  if (!e) throw std::runtime_error("fixture event refused");
  return *e;
}

// Switches the shared current language for one scope and puts the earlier one back in the
// destructor, so a test that returns early or throws doesn't leave its language to the tests after
// it.
class LanguageScope {
 public:
  // The initializer copies the earlier code into a string before the body calls set, so the saved
  // value can't follow the change.
  explicit LanguageScope(const char* code) : _previous(Langue::current().value()) { Langue::current().set(code); }
  ~LanguageScope() { Langue::current().set(_previous); }

 private:
  std::string _previous;
};

// Each row pairs one event with its exact French preview. Several rows would fit more than one
// rule, so the table also fixes which rule wins.
TEST(MissivePreview, EachKindOfEventInTheOrderTheTestsRun) {
  LanguageScope french("fr");
  // The same poll content serves the redacted row and the plain one. It gives "Missive déchirée"
  // with redacted_because and "📊 Où dîner ?" without, so redaction is decided before the kind of
  // content.
  tools::Poll poll;
  poll.question = "Où dîner ?";
  poll.options = {{"a", "Ici"}, {"b", "Là"}};
  // No title is set, so the preview falls back to the general "Liste à cocher".
  tools::Checklist checklist;
  checklist.items = {{"1", "Pain"}};
  struct Case {
    const char* what;
    matrix::Event event;
    std::string preview;
  };
  // Missing or ill-typed fields still give a preview: a reaction without key ends after "A réagi
  // ", a numeric san becomes "…", and an absent checked flag reads as unchecked. A file shows its
  // filename before its body, so "plan.pdf" wins over "b", and the body serves when there is no
  // filename.
  const std::vector<Case> cases = {
      {"redacted poll", event("m.room.message", poll.content(), {{"unsigned", {{"redacted_because", json::object()}}}}),
       "Missive déchirée"},
      {"undecrypted", event("m.room.encrypted", {{"algorithm", "m.megolm.v1.aes-sha2"}}), "🔒 Missive scellée"},
      {"reaction", event("m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "👍"}}}}),
       "A réagi 👍"},
      {"reaction without key", event("m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}}}}),
       "A réagi "},
      {"vote", event("fr.levarlette.poll.response", json::object()), "📊 A voté"},
      {"poll closed", event("fr.levarlette.poll.end", json::object()), "📊 Sondage clos"},
      {"poll", event("m.room.message", poll.content()), "📊 Où dîner ?"},
      {"checklist without title", event("m.room.message", checklist.content()), "\u2611\uFE0F Liste à cocher"},
      {"group call ring", event("fr.levarlette.group_call.ring", json::object()), "📞 Appel de groupe"},
      {"call upgrade", event("fr.levarlette.call.upgrade", json::object()), "📞 L’appel passe à plusieurs"},
      {"line checked", event("fr.levarlette.checklist.check", {{"checked", true}}), "\u2611\uFE0F A coché"},
      {"line unchecked (no flag)", event("fr.levarlette.checklist.check", json::object()), "\u2610 A décoché"},
      {"line added", event("fr.levarlette.checklist.edit", {{"add", {{"text", "Lait"}}}}), "\u2611\uFE0F Ligne ajoutée : Lait"},
      {"line removed", event("fr.levarlette.checklist.edit", {{"remove", "1"}}), "\u2611\uFE0F Ligne retirée"},
      {"wheel spun", event("m.room.message", {{"msgtype", "fr.levarlette.wheel.spin"}, {"body", "x"}}),
       "🎡 Un PelsotWheel a été lancé"},
      {"chifoumi", event("m.room.message", {{"msgtype", "fr.levarlette.chifoumi"}, {"body", "x"}}), "✊ Défi au chifoumi !"},
      {"chifoumi played", event("m.room.message", {{"msgtype", "fr.levarlette.chifoumi.play"}}), "✊ Chifoumi joué"},
      {"rematch", event("fr.levarlette.chifoumi.rematch", json::object()), "✊ Revanche !"},
      {"chess move", event("fr.levarlette.chess.move", {{"san", "Cf3"}}), "\u265F\uFE0F A joué Cf3"},
      {"chess move without san", event("fr.levarlette.chess.move", {{"san", 12}}), "\u265F\uFE0F A joué …"},
      {"journal day", event("fr.levarlette.journal.day", json::object()), "📔 Carnet de voyage"},
      {"expense", event("fr.levarlette.partavo.expense", json::object()), "💶 Dépense"},
      {"image", event("m.room.message", {{"msgtype", "m.image"}, {"body", "a.png"}}), "📷 Photo"},
      {"video", event("m.room.message", {{"msgtype", "m.video"}, {"body", "a.mp4"}}), "🎬 Vidéo"},
      {"audio", event("m.room.message", {{"msgtype", "m.audio"}, {"body", "a.ogg"}}), "🎵 Audio"},
      {"file", event("m.room.message", {{"msgtype", "m.file"}, {"body", "b"}, {"filename", "plan.pdf"}}), "📎 plan.pdf"},
      {"file without name", event("m.room.message", {{"msgtype", "m.file"}, {"body", "plan.pdf"}}), "📎 plan.pdf"},
      {"sticker without msgtype", event("m.sticker", {{"body", "chat"}}), "\U0001F3F7\uFE0F Autocollant"},
      {"location", event("m.room.message", {{"msgtype", "m.location"}, {"body", "geo"}}), "📍 Position"},
      {"text", event("m.room.message", {{"msgtype", "m.text"}, {"body", "bonjour"}}), "bonjour"},
      {"text without msgtype", event("m.room.message", {{"body", "salut"}}), "salut"},
      {"reply without its fallback",
       event("m.room.message", {{"body", "> <@bob:s> avant\n\naprès"},
                                {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}}),
       "après"},
      {"edit shows its new content",
       event("m.room.message", {{"body", "* corrigé"},
                                {"m.new_content", {{"msgtype", "m.text"}, {"body", "corrigé"}}},
                                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}}),
       "corrigé"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the row's label tells which event failed.
  for (const auto& c : cases) EXPECT_EQ(missivePreview(c.event), c.preview) << c.what;
}

TEST(MissivePreview, SizesInBothLanguages) {
  struct Case {
    // An unknown size is not a zero size: nullopt gives an empty text, while 0 gives "0 o" or "0
    // B".
    std::optional<std::int64_t> bytes;
    const char* french;
    const char* english;
  };
  // The unit is chosen from the bytes, before rounding: 1048575 is one byte short of a megabyte
  // and shows as 1024 Ko, not 1,0 Mo. Kilobytes are rounded to whole numbers with halves going up,
  // so 1536 / 1024 = 1.5 gives 2 and 2560 / 1024 = 2.5 gives 3. Megabytes keep one decimal:
  // 1101005 is just over 1.05 and gives 1.1, 2044724 just over 1.95 and gives 2.0.
  for (const Case& c : std::vector<Case>{{std::nullopt, "", ""},
                                         {0, "0 o", "0 B"},
                                         {1023, "1023 o", "1023 B"},
                                         {1024, "1 Ko", "1 KB"},
                                         {1536, "2 Ko", "2 KB"},
                                         {2560, "3 Ko", "3 KB"},
                                         {1048575, "1024 Ko", "1024 KB"},
                                         {1048576, "1,0 Mo", "1.0 MB"},
                                         {52428800, "50,0 Mo", "50.0 MB"},
                                         {1101005, "1,1 Mo", "1.1 MB"},
                                         {2044724, "2,0 Mo", "2.0 MB"}}) {
    {
      // The inner block ends the French scope before the English one saves the current language.
      // The decimal sign changes with the language as well as the unit, "1,0 Mo" against "1.0 MB".
      LanguageScope french("fr");
      EXPECT_EQ(formatSize(c.bytes), c.french);
    }
    LanguageScope english("en");
    EXPECT_EQ(formatSize(c.bytes), c.english);
  }
}

// Turns a wall-clock time in the machine's own zone into Unix milliseconds. The arguments must
// form a real date, because GLib returns null for an invalid one.
std::int64_t localMs(int year, int month, int day, int hour, int minute) {
  GDateTime* t = g_date_time_new_local(year, month, day, hour, minute, 0);
  // GLib counts in seconds and the room times in milliseconds.
  std::int64_t ms = g_date_time_to_unix(t) * 1000;
  g_date_time_unref(t);
  return ms;
}

// Both instants are built in the local zone, so the expected texts hold whatever zone the machine
// is set to.
TEST(MissivePreview, RoomTimesShowTheHourTodayAndTheDateBefore) {
  const std::int64_t now = localMs(2026, 3, 7, 10, 30);
  EXPECT_EQ(formatRoomTime(localMs(2026, 3, 7, 0, 1), now), "00:01");
  EXPECT_EQ(formatRoomTime(localMs(2026, 3, 7, 9, 5), now), "09:05");
  // The calendar day decides, not the time elapsed: this is 10 h 31 min before now and already
  // shows a date.
  EXPECT_EQ(formatRoomTime(localMs(2026, 3, 6, 23, 59), now), "06/03") << "yesterday at 23:59";
  // The year takes part in the comparison, though the text shows day and month alone.
  EXPECT_EQ(formatRoomTime(localMs(2025, 3, 7, 9, 5), now), "07/03") << "the same day a year before";
}

// The zone read once is read again when it changes: the same instant in each zone in turn.
TEST(MissivePreview, RoomTimesFollowAChangeOfTimeZone) {
  const char* before = g_getenv("TZ");
  // Copied at once, since the pointer from g_getenv may not survive the g_setenv calls below. The
  // optional keeps an unset TZ apart from an empty one.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  const std::int64_t at = 1'772'874'300'000;  // 2026-03-07 09:05 UTC
  // UTC comes back after other zones, so a return to a zone seen earlier is covered too. In each
  // of these zones the instant falls on 7 March, which lets one date serve for the second check.
  const struct {
    const char* zone;
    const char* shown;
  } cases[] = {{"UTC", "09:05"}, {"Asia/Tokyo", "18:05"}, {"America/New_York", "04:05"}, {"UTC", "09:05"},
               {"Pacific/Kiritimati", "23:05"}};
  for (const auto& c : cases) {
    g_setenv("TZ", c.zone, TRUE);
    // Now is one minute later, still the same local day even at 23:05 in Kiritimati, so the hour
    // shows.
    EXPECT_EQ(formatRoomTime(at, at + 60'000), c.shown) << c.zone;
    // Now is a day earlier, so the time lies in the future: a day other than today's shows its
    // date in that direction as well.
    EXPECT_EQ(formatRoomTime(at, at - 24 * 3600'000LL), "07/03") << c.zone << ": not the day of now";
  }
  // TZ belongs to the whole process, so leaving the last zone in place would shift the local times
  // of later tests.
  if (saved)
    g_setenv("TZ", saved->c_str(), TRUE);
  else
    g_unsetenv("TZ");
}

}  // namespace
}  // namespace brelo

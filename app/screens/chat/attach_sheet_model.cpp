/*
 * Builds the attach sheet's rows afresh at each call from three facts: whether the chat is direct,
 * which keys have a route, and whether the games are unfolded. Both lists filter a fixed table by
 * the routed keys and keep the table's order. While folded, one "more" row stands for the games;
 * once expand() is called that row goes and gameRows() answers in its place.
 */
#include "screens/chat/attach_sheet_model.h"

#include "l10n/tr.h"

namespace brelo {

AttachSheetModel::AttachSheetModel(bool directChat, std::set<std::string> routed)
    : _direct(directChat), _routed(std::move(routed)) {}

std::vector<AttachRow> AttachSheetModel::allGames() const {
  std::vector<AttachRow> games = {
      {"wheel", "PelsotWheel", "", AttachIcon::wheel},
      {"chifoumi", tr("Chifoumi : pierre, plume, ciseaux"), "", AttachIcon::chifoumi},
      {"partavo", tr("Partavo : partager les dépenses"), "", AttachIcon::bill},
  };
  if (_direct) games.push_back({"chess", tr("Échecs"), "", AttachIcon::chess});
  return games;
}

std::vector<AttachRow> AttachSheetModel::mainRows() const {
  // "GIF" sits after "Fichier" on platforms with a GIF picker; the desktop has none.
  const std::vector<AttachRow> all = {
      {"gallery", tr("Photo ou vidéo de la galerie"), "", AttachIcon::gallery},
      {"camera", tr("Caméra"), tr("Photo ou vidéo"), AttachIcon::camera},
      {"file", tr("Fichier"), "", AttachIcon::file},
      {"location", tr("Ma position"), "", AttachIcon::place},
      {"map", tr("Carte collaborative"), "", AttachIcon::map},
      {"poll", tr("Sondage"), "", AttachIcon::poll},
      {"checklist", tr("Liste à cocher"), "", AttachIcon::checklist},
  };
  std::vector<AttachRow> rows;
  for (const AttachRow& row : all)
    if (_routed.count(row.key)) rows.push_back(row);
  if (!_expanded) {
    bool anyGame = false;
    // One routed game is enough for the "Plus" row. In a group where "chess" is the only routed
    // game, allGames() has already left it out, so no row appears that would unfold to nothing.
    for (const AttachRow& game : allGames()) anyGame = anyGame || _routed.count(game.key);
    if (anyGame) {
      std::string subtitle =
          _direct ? tr("PelsotWheel, chifoumi, partavo, échecs") : tr("PelsotWheel, chifoumi, partavo");
      rows.push_back({kAttachMore, tr("Plus"), std::move(subtitle), AttachIcon::more});
    }
  }
  return rows;
}

std::vector<AttachRow> AttachSheetModel::gameRows() const {
  std::vector<AttachRow> rows;
  if (!_expanded) return rows;
  for (const AttachRow& game : allGames())
    if (_routed.count(game.key)) rows.push_back(game);
  return rows;
}

}  // namespace brelo

/*
 * Builds the French set of texts by starting from the English defaults and overwriting them group
 * by group. Whatever is not assigned here therefore stays English, as the emoji title does, and a
 * text newly added to the struct shows in English until it gets a line here.
 */
#include "views/image_editor/editor_texts.h"

namespace brelo::editor {

EditorTexts EditorTexts::french() {
  EditorTexts t;
  // A reference, as are the other short names below; a copy would take the French words and leave
  // `t` in English.
  auto& p = t.paint;
  p.paint = "Dessiner";
  p.freestyle = "Main levée";
  p.arrow = "Flèche";
  p.line = "Ligne";
  p.circle = "Cercle";
  p.dashLine = "Pointillés";
  p.blur = "Flou";
  p.pixelate = "Pixels";
  p.eraser = "Gomme";
  p.lineWidth = "Épaisseur";
  p.toggleFill = "Remplissage";
  p.changeOpacity = "Opacité";
  p.opacity = "Opacité";
  p.color = "Couleur";
  p.strokeWidth = "Épaisseur";
  p.fill = "Remplir";
  p.cancel = "Annuler";
  p.undo = "Annuler";
  p.redo = "Rétablir";
  p.done = "Terminé";
  p.back = "Retour";
  p.more = "Plus";

  // `ok` and `cancel` are worded as answers to the question in closeTitle, so they need to change
  // along with it. The wording speaks to the user as "tu", as the text tool's prompt does.
  auto& d = t.dialogs;
  d.pleaseWait = "Un instant…";
  d.closeTitle = "Quitter l’éditeur ?";
  d.closeMessage = "Tes retouches seront perdues.";
  d.ok = "Quitter";
  d.cancel = "Rester";

  t.layers.remove = "Retirer";
  t.layers.edit = "Modifier";
  t.layers.rotateScale = "Pivoter et agrandir";

  auto& x = t.text;
  x.enterText = "Écris ton texte";
  x.text = "Texte";
  x.done = "Terminé";
  x.back = "Retour";
  x.alignText = "Alignement";
  x.fontScale = "Taille";
  x.backgroundMode = "Fond";
  x.more = "Plus";

  t.filter.filter = "Filtres";
  t.filter.back = "Retour";
  t.filter.done = "Terminé";

  // The tuning tool's "Undo" and "Redo" stay in English.
  t.tune.tune = "Réglages";
  t.tune.back = "Retour";
  t.tune.done = "Terminé";
  t.tune.brightness = "Luminosité";
  t.tune.contrast = "Contraste";

  t.blur.blur = "Flou";
  t.blur.back = "Retour";
  t.blur.done = "Terminé";

  t.emoji.search = "Chercher";

  auto& c = t.crop;
  c.cropRotate = "Recadrer";
  c.rotate = "Pivoter";
  c.flip = "Miroir";
  c.ratio = "Format";
  c.back = "Retour";
  c.cancel = "Annuler";
  c.done = "Terminé";
  c.reset = "Réinitialiser";
  c.undo = "Annuler";
  c.redo = "Rétablir";
  c.more = "Plus";

  auto& m = t.main;
  m.applying = "Le pelsot applique les retouches…";
  m.initialize = "Préparation de l’éditeur";
  m.cancel = "Annuler";
  m.undo = "Annuler";
  m.redo = "Rétablir";
  m.done = "Terminé";
  m.remove = "Retirer";
  return t;
}

}  // namespace brelo::editor

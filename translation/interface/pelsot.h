/* libmervane: offline translation of subtitle lines.
 *
 *   void* pair = pelsot_charger("model.bin", "vocab.spm", "lex.s2t.bin");
 *   char* line = pelsot_traduire(pair, "Il y a les grenouilles sous la maison .");
 *   if (line) { puts(line); pelsot_liberer_texte(line); }   // null: show the untranslated text
 *   pelsot_liberer(pair);
 *
 * Every function may be called from any thread. A null result is the only error signal; the reason goes
 * to standard error. A text longer than 8,192 bytes, or holding a word (a run without white space) longer
 * than 2,048 bytes, is not translated (null): a subtitle line is far shorter, and the time and memory of
 * a translation grow with its text. Texts are UTF-8; the returned text belongs to the caller, who gives it back through
 * pelsot_liberer_texte. */
#ifndef PELSOT_H
#define PELSOT_H

#ifdef __cplusplus
extern "C" {
#endif

#define PELSOT_EXPORT __attribute__((visibility("default")))

/* Loads a language pair from its model, vocabulary and shortlist files; null when a path is null or not
 * UTF-8, or when a file cannot be loaded. */
PELSOT_EXPORT void* pelsot_charger(const char* model, const char* vocabulary, const char* shortlist);

/* Translates one text (null or invalid UTF-8 counts as empty). A null model, or a blank text, gives a copy
 * of the text; a failed translation, or a text past the bounds above, gives null. Blocks until the text is
 * translated. */
PELSOT_EXPORT char* pelsot_traduire(void* model, const char* text);

/* Releases a model (null does nothing); no translation may be using it. */
PELSOT_EXPORT void pelsot_liberer(void* model);

/* Frees a text returned by pelsot_traduire (null does nothing). */
PELSOT_EXPORT void pelsot_liberer_texte(char* text);

#ifdef __cplusplus
}
#endif

#endif

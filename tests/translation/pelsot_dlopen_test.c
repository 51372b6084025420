/* The library as the application sees it: opened by path, its four functions looked up by name, a
 * language pair loaded from the committed toy files, and the held-out sentences translated.
 *
 * Usage: pelsot_dlopen_test <libmervane.so> <fixtures folder> <expected file>
 * The expected file holds one "source<TAB>translation" line per held-out sentence. */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void* (*charger_fn)(const char*, const char*, const char*);
typedef char* (*traduire_fn)(void*, const char*);
typedef void (*liberer_fn)(void*);
typedef void (*liberer_texte_fn)(char*);

static charger_fn charger;
static traduire_fn traduire;
static liberer_fn liberer;
static liberer_texte_fn liberer_texte;
static int failures = 0;

#define CHECK(cond, ...)                                  \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                       \
      fputc('\n', stderr);                                \
      ++failures;                                         \
    }                                                     \
  } while (0)

static int thread_count(void) {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  struct dirent* e;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

/* Translates `text` and checks the result against `expected` (null: a null result). */
static void expect_translation(void* model, const char* text, const char* expected, const char* what) {
  char* out = traduire(model, text);
  if (expected == NULL) {
    CHECK(out == NULL, "%s: expected null, got \"%s\"", what, out ? out : "");
  } else {
    CHECK(out != NULL, "%s: null result", what);
    if (out) CHECK(strcmp(out, expected) == 0, "%s: got \"%s\", expected \"%s\"", what, out, expected);
    /* A new string, never the caller's own. */
    CHECK(out == NULL || out != text, "%s: the caller's pointer came back", what);
  }
  liberer_texte(out);
}

struct first_call {
  void* model;
  const char* text;
  char* result;
};

static void* nothing(void* arg) { return arg; }

static void* translate_first(void* arg) {
  struct first_call* c = arg;
  c->result = traduire(c->model, c->text);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <libmervane.so> <fixtures> <expected>\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  charger = (charger_fn)dlsym(lib, "pelsot_charger");
  traduire = (traduire_fn)dlsym(lib, "pelsot_traduire");
  liberer = (liberer_fn)dlsym(lib, "pelsot_liberer");
  liberer_texte = (liberer_texte_fn)dlsym(lib, "pelsot_liberer_texte");
  if (!charger || !traduire || !liberer || !liberer_texte) {
    fprintf(stderr, "dlsym: a function is missing\n");
    return 1;
  }
  /* The engine's own functions stay inside the library. */
  CHECK(dlsym(lib, "mervane_service_new") == NULL, "mervane_service_new is exported");
  CHECK(dlsym(lib, "mervane_service_translate") == NULL, "mervane_service_translate is exported");

  char model_path[4096], vocabulary_path[4096], shortlist_path[4096];
  snprintf(model_path, sizeof model_path, "%s/model.fren.intgemm8.bin", argv[2]);
  snprintf(vocabulary_path, sizeof vocabulary_path, "%s/vocab.fren.spm", argv[2]);
  snprintf(shortlist_path, sizeof shortlist_path, "%s/lex.fren.s2t.bin", argv[2]);

  /* Paths: null or invalid UTF-8 give null; a missing file gives null. */
  CHECK(charger(NULL, vocabulary_path, shortlist_path) == NULL, "null model path");
  CHECK(charger(model_path, NULL, shortlist_path) == NULL, "null vocabulary path");
  CHECK(charger(model_path, vocabulary_path, NULL) == NULL, "null shortlist path");
  CHECK(charger(model_path, "vocab\xff.spm", shortlist_path) == NULL, "invalid UTF-8 path");
  CHECK(charger("/nonexistent/model.bin", vocabulary_path, shortlist_path) == NULL, "missing model file");
  CHECK(charger(model_path, vocabulary_path, model_path) == NULL, "a model file given as shortlist");
  liberer(NULL);
  liberer_texte(NULL);

  /* Without a model, and for blank texts, the text comes back as a new copy. */
  expect_translation(NULL, "Il y a les grenouilles sous la maison .", "Il y a les grenouilles sous la maison .",
                     "null model");
  expect_translation(NULL, NULL, "", "null model, null text");
  expect_translation(NULL, "la \xff maison", "", "null model, invalid UTF-8");

  void* model = charger(model_path, vocabulary_path, shortlist_path);
  if (!model) {
    fprintf(stderr, "the toy pair did not load\n");
    return 1;
  }
  /* A first thread of our own, so that threads a sanitizer runtime starts with the first one are counted
   * in the baseline. */
  {
    pthread_t warm;
    pthread_create(&warm, NULL, nothing, NULL);
    pthread_join(warm, NULL);
  }
  const int threads_before = thread_count();
  expect_translation(model, "", "", "empty");
  expect_translation(model, NULL, "", "null text");
  expect_translation(model, " \t\r\n  ", " \t\r\n  ", "spaces");
  expect_translation(model, "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8", "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8", "U+3000, U+00A0, U+2028");
  expect_translation(model, "la \xc0\xaf maison", "", "overlong encoding");
  expect_translation(model, "\xed\xa0\x80", "", "surrogate");
  CHECK(thread_count() == threads_before, "blank texts started threads (%d, then %d)", threads_before, thread_count());

  /* Two threads translating the process's first text at once create one service of two workers. */
  FILE* f = fopen(argv[3], "r");
  if (!f) {
    fprintf(stderr, "no expected file %s\n", argv[3]);
    return 1;
  }
  static char* sources[400];
  static char* expected[400];
  int count = 0;
  char line[2048];
  while (count < 400 && fgets(line, sizeof line, f)) {
    char* tab = strchr(line, '\t');
    char* end = strchr(line, '\n');
    if (!tab || !end) continue;
    *tab = 0;
    *end = 0;
    sources[count] = strdup(line);
    expected[count] = strdup(tab + 1);
    ++count;
  }
  fclose(f);
  CHECK(count == 400, "expected 400 sentences, read %d", count);
  if (count < 2) return 1;

  struct first_call calls[2] = {{model, sources[0], NULL}, {model, sources[1], NULL}};
  pthread_t t[2];
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, translate_first, &calls[i]);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  for (int i = 0; i < 2; ++i) {
    CHECK(calls[i].result && strcmp(calls[i].result, expected[i]) == 0, "first call %d: \"%s\"", i,
          calls[i].result ? calls[i].result : "(null)");
    liberer_texte(calls[i].result);
  }
  CHECK(thread_count() == threads_before + 2, "one service of two workers: %d threads, then %d", threads_before,
        thread_count());

  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    char* out = traduire(model, sources[i]);
    if (!out || strcmp(out, expected[i]) != 0) {
      if (wrong < 10) fprintf(stderr, "FAIL sentence %d: \"%s\" -> \"%s\", expected \"%s\"\n", i, sources[i],
                              out ? out : "(null)", expected[i]);
      ++wrong;
    }
    liberer_texte(out);
  }
  CHECK(wrong == 0, "%d of %d sentences differ", wrong, count);

  /* The text around the pieces comes back unchanged, and several lines are one input. */
  {
    char text[4096], want[4096];
    snprintf(text, sizeof text, "  %s \n", sources[0]);
    snprintf(want, sizeof want, "  %s \n", expected[0]);
    expect_translation(model, text, want, "spaces around");
    snprintf(text, sizeof text, "%s\n%s", sources[0], sources[1]);
    char* out = traduire(model, text);
    CHECK(out != NULL && strlen(out) > 0, "two lines");
    liberer_texte(out);
  }

  /* A second handle on the same files, released while the first stays in use. */
  void* second = charger(model_path, vocabulary_path, shortlist_path);
  CHECK(second != NULL, "second load");
  expect_translation(second, sources[2], expected[2], "second handle");
  liberer(second);
  expect_translation(model, sources[3], expected[3], "first handle after the second was released");
  liberer(model);

  for (int i = 0; i < count; ++i) {
    free(sources[i]);
    free(expected[i]);
  }
  if (failures) fprintf(stderr, "%d failures\n", failures);
  else printf("pelsot: %d sentences translated as expected\n", count);
  return failures ? 1 : 0;
}

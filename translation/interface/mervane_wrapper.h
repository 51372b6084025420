/* The engine's C layer: services and models from plain arguments, translations as plain records, and every
 * engine failure turned into a null result, a per-thread last error text and a report on standard error
 * tagged "[mervane_wrapper]". Internal to libmervane: nothing here is exported. */
#ifndef MERVANE_WRAPPER_H
#define MERVANE_WRAPPER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mervane_service mervane_service; /* a mervane::Async */
typedef struct mervane_model mervane_model;     /* a shared mervane::Model */

/* Byte offsets of one aligned pair into the record's source and target texts. */
typedef struct mervane_alignment {
  size_t source_begin;
  size_t source_end;
  size_t target_begin;
  size_t target_end;
} mervane_alignment;

/* One translated input; every pointer is owned by the array and freed by mervane_responses_free. */
typedef struct mervane_response {
  char* source;
  char* target;
  mervane_alignment* alignments; /* null without alignment */
  size_t alignment_count;
  char** candidates; /* always null here */
  size_t candidate_count;
} mervane_response;

/* Called on a worker thread when input `index`, of `input_bytes` bytes, is translated. */
typedef void (*mervane_callback)(void* user_data, size_t input_bytes, size_t index);

/* A service with max(workers, 1) workers and `cache_size` cache slots (0: none); null on failure. */
mervane_service* mervane_service_new(size_t workers, size_t cache_size);

/* A model from its files (null paths are absent files). Zero layer counts are read from the model file's
 * item names; zero sizes keep their defaults (6 encoder and 2 decoder layers, feed-forward depth 2,
 * 8 heads). Without a target vocabulary the vocabulary serves both sides. Null on failure. */
mervane_model* mervane_model_new(const char* model, const char* vocabulary, const char* shortlist, const char* extra,
                                 size_t encoder_layers, size_t decoder_layers, size_t ffn_depth, size_t heads,
                                 const char* target_vocabulary);

/* Releases this handle's share of the model; sentences still queued keep it alive. Null does nothing. */
void mervane_model_free(mervane_model* model);

/* The largest input a call translates, and the longest word in it (a run of bytes without Unicode
 * white space): the engine's time and memory grow with both. */
#define MERVANE_MAX_INPUT_BYTES ((size_t)8192)
#define MERVANE_MAX_WORD_BYTES ((size_t)2048)

/* Translates n texts (a null text is the empty one) and blocks until all are done. Returns n records,
 * or null on failure (an input longer than MERVANE_MAX_INPUT_BYTES, or holding a word longer than
 * MERVANE_MAX_WORD_BYTES, is a failure: nothing of the call is translated). `cancel`, when not null, is this call's own flag, set atomically by the caller
 * (atomic_char or __atomic_store_n): once its byte is non-zero, batches not yet started drop this call's
 * sentences and the call returns null. It is read only during the call. */
mervane_response* mervane_service_translate(mervane_service* service, mervane_model* model, const char* const* texts,
                                            size_t n, int alignment, mervane_callback callback, void* user_data,
                                            const char* cancel);

void mervane_responses_free(mervane_response* responses, size_t n);

/* The calling thread's last error text ("<function>: <reason>"), never null; empty before any report. */
const char* mervane_last_error(void);

#ifdef __cplusplus
}
#endif

#endif

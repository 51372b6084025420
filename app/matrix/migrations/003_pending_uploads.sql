-- An unsent file whose upload had not finished: where its bytes can be read again (its path and
-- their digest) and how it is sent, so that a restart can offer to send it again. Empty for the
-- other unsent events.
ALTER TABLE matrix_pending_sends ADD COLUMN upload TEXT NOT NULL DEFAULT '';

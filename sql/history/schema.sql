-- The conversation history of one account on one server (qelTiko, the desktop client).
-- One row a chat: sent (outgoing = 1) or received, with the 32-byte font record it was shown
-- in. peer is the contact's code with ASCII letters in lower case, as the server compares
-- codes; time is milliseconds since 1970 (UTC), day the local date (yyyy-MM-dd) it fell on.
-- A chat the server replays again (same sender, time and text) is the same row.
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY,
  peer TEXT NOT NULL,
  outgoing INTEGER NOT NULL,
  time INTEGER NOT NULL,
  day TEXT NOT NULL,
  text TEXT NOT NULL,
  font BLOB NOT NULL,
  UNIQUE (peer, outgoing, time, text)
);
CREATE INDEX IF NOT EXISTS history_peer_time ON history (peer, time, id);
CREATE INDEX IF NOT EXISTS history_peer_day ON history (peer, day);

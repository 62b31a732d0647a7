-- ?1 peer, ?2 outgoing, ?3 time, ?4 day, ?5 text, ?6 font
INSERT OR IGNORE INTO history (peer, outgoing, time, day, text, font)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)

-- The ?4 newest rows of peer ?1 before the row (time ?2, id ?3), newest first.
SELECT id, outgoing, time, text, font FROM history
WHERE peer = ?1 AND (time < ?2 OR (time = ?2 AND id < ?3))
ORDER BY time DESC, id DESC
LIMIT ?4

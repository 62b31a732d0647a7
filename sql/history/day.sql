-- The rows of peer ?1 on day ?2, oldest first.
SELECT id, outgoing, time, text, font FROM history
WHERE peer = ?1 AND day = ?2
ORDER BY time, id

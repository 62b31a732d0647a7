-- The days on which peer ?1 and the account talked, oldest first.
SELECT DISTINCT day FROM history WHERE peer = ?1 ORDER BY day

-- Forgets every row of peer ?1.
DELETE FROM history WHERE peer = ?1

-- The rows of peer ?1 whose text holds ?2, ignoring case (qel_contains is the store's own
-- function: SQLite's LIKE folds ASCII letters only), oldest first.
SELECT id, outgoing, time, text, font FROM history
WHERE peer = ?1 AND qel_contains(text, ?2)
ORDER BY time, id

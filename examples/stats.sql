-- stats.db: statistics the server has published. Change them while marlowd runs, e.g.
--   sqlite3 "$NNOTES_DATA/stats.db" "INSERT OR REPLACE INTO statistic VALUES ('Mail','Dead',3)"
CREATE TABLE statistic (
  facility TEXT NOT NULL,
  name     TEXT NOT NULL,
  value,
  PRIMARY KEY (facility, name)
);
INSERT INTO statistic (facility, name, value) VALUES
  ('Mail', 'Dead', 12),
  ('Mail', 'Waiting', 4),
  ('Server', 'Users', 3),
  ('Server', 'Users.Peak', 17),
  ('Replica', 'Failed', 0);

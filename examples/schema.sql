-- The runtime's database layout, shared by NAMES.NSF and EVENTS4.NSF.
CREATE TABLE info (build INTEGER NOT NULL);        -- one row: the build number
CREATE TABLE note (
  id    INTEGER PRIMARY KEY,                       -- note id
  class INTEGER NOT NULL DEFAULT 1                 -- note class bits; 1 = document
);
CREATE TABLE item (
  note  INTEGER NOT NULL REFERENCES note(id),
  seq   INTEGER NOT NULL,                          -- stored order within the note
  name  TEXT NOT NULL,
  value,                                           -- text or number
  PRIMARY KEY (note, seq)
);

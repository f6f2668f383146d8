-- NAMES.NSF: the server directory. Its build number makes this a version 4 server, so the
-- monitors, events and interval that count live in EVENTS4.NSF; the directory holds people,
-- a connection and the server's own document.
INSERT INTO info (build) VALUES (166);

-- A person: not a configuration document.
INSERT INTO note (id, class) VALUES (1, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (1, 1, 'Form', 'Person'),          (1, 2, 'FirstName', 'Ann'),
  (1, 3, 'LastName', 'Example'),     (1, 4, 'FullName', 'CN=Ann Example/O=Corp'),
  (1, 5, 'MailServer', 'CN=Hub One/O=Corp');

-- A connection document: not a configuration document either.
INSERT INTO note (id, class) VALUES (2, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (2, 1, 'Form', 'Connection'),      (2, 2, 'LayoutCheck', '1'),
  (2, 3, 'Source', 'CN=Hub One/O=Corp'), (2, 4, 'Destination', 'CN=Spoke/O=Corp'),
  (2, 5, 'Interval', 60);

-- The server document. On version 4 the loader replaces its interval (item 25) with 900
-- and then takes the event database's.
INSERT INTO note (id, class) VALUES (3, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (3, 1, 'Form', 'Server'),          (3, 2, 'LayoutCheck', '1'),
  (3, 3, 'ServerName', 'CN=Hub One/O=Corp'), (3, 4, 'Domain', 'Corp'),
  (3, 5, 'Title', 'Hub'),            (3, 6, 'Administrators', 'CN=Ann Example/O=Corp'),
  (3, 7, 'Ports', 'TCPIP'),          (3, 8, 'Field8', ''),
  (3, 9, 'Field9', ''),              (3, 10, 'Field10', ''),
  (3, 11, 'Field11', ''),            (3, 12, 'Field12', ''),
  (3, 13, 'Field13', ''),            (3, 14, 'Field14', ''),
  (3, 15, 'Field15', ''),            (3, 16, 'Field16', ''),
  (3, 17, 'Field17', ''),            (3, 18, 'Field18', ''),
  (3, 19, 'Field19', ''),            (3, 20, 'Field20', ''),
  (3, 21, 'Field21', ''),            (3, 22, 'Field22', ''),
  (3, 23, 'Field23', ''),            (3, 24, 'Field24', ''),
  (3, 25, 'Interval', 60);

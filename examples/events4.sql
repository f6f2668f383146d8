-- EVENTS4.NSF: the event configuration of a version 4 server. Items are read by position:
-- Statistic Monitor: 4 statistic, 6 operator, 7 threshold.
-- Event: 4 type (1 Comm/Net, 3 Mail, 4 Replication, 5 Resource, 7 Server), 5 severity
-- (5 normal, 1 to 4 and 6 abnormal), 6 method (the command), 10 arguments.
-- Server: 25 interval.
-- Every document: item 1 is its Form; item 2 must begin with "1" or "0" and is only checked,
-- so "0" switches nothing off. To take a document out of use, change or remove its Form item.
-- The commands run through /bin/sh with {StatName} and {Value} filled in.
INSERT INTO info (build) VALUES (166);

-- Statistic monitors. Host sizes are in mebibytes: the first two cross on any ordinary
-- machine, Mail.Dead crosses with stats.db's 12, Server.Users stays below its threshold.
INSERT INTO note (id, class) VALUES (101, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (101, 1, 'Form', 'Statistic Monitor'), (101, 2, 'LayoutCheck', '1'),
  (101, 3, 'Server', '*'),               (101, 4, 'Statistic', 'Disk.C.Free'),
  (101, 5, 'Unused', ''),                (101, 6, 'Operator', '<'),
  (101, 7, 'Threshold', 100000000);

INSERT INTO note (id, class) VALUES (102, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (102, 1, 'Form', 'Statistic Monitor'), (102, 2, 'LayoutCheck', '1'),
  (102, 3, 'Server', '*'),               (102, 4, 'Statistic', 'Mem.Free'),
  (102, 5, 'Unused', ''),                (102, 6, 'Operator', '<'),
  (102, 7, 'Threshold', 100000000);

INSERT INTO note (id, class) VALUES (103, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (103, 1, 'Form', 'Statistic Monitor'), (103, 2, 'LayoutCheck', '1'),
  (103, 3, 'Server', '*'),               (103, 4, 'Statistic', 'Mail.Dead'),
  (103, 5, 'Unused', ''),                (103, 6, 'Operator', '>'),
  (103, 7, 'Threshold', 10);

INSERT INTO note (id, class) VALUES (104, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (104, 1, 'Form', 'Statistic Monitor'), (104, 2, 'LayoutCheck', '1'),
  (104, 3, 'Server', '*'),               (104, 4, 'Statistic', 'Server.Users'),
  (104, 5, 'Unused', ''),                (104, 6, 'Operator', '>'),
  (104, 7, 'Threshold', 100);

-- Events: what to run when a statistic crosses (abnormal) or comes back (normal).
INSERT INTO note (id, class) VALUES (201, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (201, 1, 'Form', 'Event'),     (201, 2, 'LayoutCheck', '1'),  (201, 3, 'Server', '*'),
  (201, 4, 'Type', '5'),         (201, 5, 'Severity', '2'),     (201, 6, 'Method', 'echo'),
  (201, 7, 'SendTo', ''),        (201, 8, 'Database', ''),      (201, 9, 'Filter', ''),
  (201, 10, 'Arguments', 'ALERT {StatName} is {Value}');

INSERT INTO note (id, class) VALUES (202, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (202, 1, 'Form', 'Event'),     (202, 2, 'LayoutCheck', '1'),  (202, 3, 'Server', '*'),
  (202, 4, 'Type', '5'),         (202, 5, 'Severity', '5'),     (202, 6, 'Method', 'echo'),
  (202, 7, 'SendTo', ''),        (202, 8, 'Database', ''),      (202, 9, 'Filter', ''),
  (202, 10, 'Arguments', 'BACK TO NORMAL {StatName} is {Value}');

INSERT INTO note (id, class) VALUES (203, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (203, 1, 'Form', 'Event'),     (203, 2, 'LayoutCheck', '1'),  (203, 3, 'Server', '*'),
  (203, 4, 'Type', '3'),         (203, 5, 'Severity', '1'),     (203, 6, 'Method', 'echo'),
  (203, 7, 'SendTo', ''),        (203, 8, 'Database', ''),      (203, 9, 'Filter', ''),
  (203, 10, 'Arguments', 'MAIL ALERT {StatName} is {Value}');

INSERT INTO note (id, class) VALUES (204, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (204, 1, 'Form', 'Event'),     (204, 2, 'LayoutCheck', '1'),  (204, 3, 'Server', '*'),
  (204, 4, 'Type', '3'),         (204, 5, 'Severity', '5'),     (204, 6, 'Method', 'echo'),
  (204, 7, 'SendTo', ''),        (204, 8, 'Database', ''),      (204, 9, 'Filter', ''),
  (204, 10, 'Arguments', 'MAIL BACK TO NORMAL {StatName} is {Value}');

INSERT INTO note (id, class) VALUES (205, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (205, 1, 'Form', 'Event'),     (205, 2, 'LayoutCheck', '1'),  (205, 3, 'Server', '*'),
  (205, 4, 'Type', '7'),         (205, 5, 'Severity', '4'),     (205, 6, 'Method', 'echo'),
  (205, 7, 'SendTo', ''),        (205, 8, 'Database', ''),      (205, 9, 'Filter', ''),
  (205, 10, 'Arguments', 'SERVER ALERT {StatName} is {Value}');

-- The monitoring interval of this server: 5 units (seconds by default).
INSERT INTO note (id, class) VALUES (301, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (301, 1, 'Form', 'Server'),          (301, 2, 'LayoutCheck', '1'),
  (301, 3, 'ServerName', 'CN=Hub One/O=Corp'), (301, 4, 'Field4', ''),
  (301, 5, 'Field5', ''),              (301, 6, 'Field6', ''),
  (301, 7, 'Field7', ''),              (301, 8, 'Field8', ''),
  (301, 9, 'Field9', ''),              (301, 10, 'Field10', ''),
  (301, 11, 'Field11', ''),            (301, 12, 'Field12', ''),
  (301, 13, 'Field13', ''),            (301, 14, 'Field14', ''),
  (301, 15, 'Field15', ''),            (301, 16, 'Field16', ''),
  (301, 17, 'Field17', ''),            (301, 18, 'Field18', ''),
  (301, 19, 'Field19', ''),            (301, 20, 'Field20', ''),
  (301, 21, 'Field21', ''),            (301, 22, 'Field22', ''),
  (301, 23, 'Field23', ''),            (301, 24, 'Field24', ''),
  (301, 25, 'Interval', 5);

-- Server events also go to an Alertmanager (MARLOW_ALERTMANAGER_URL, http://127.0.0.1:9093
-- unless set) through the forwarder, which reads the event from its environment; the package
-- installs it as /usr/libexec/marlow/forward-alertmanager (make-data can write another path
-- in: scripts/run gives the copy in the source tree). Server.Users is the only Server
-- statistic monitored here and stays below its threshold, so the example runs without an
-- Alertmanager; set it above 100 in stats.db to send a crossing.
INSERT INTO note (id, class) VALUES (208, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (208, 1, 'Form', 'Event'),     (208, 2, 'LayoutCheck', '1'),  (208, 3, 'Server', '*'),
  (208, 4, 'Type', '7'),         (208, 5, 'Severity', '2'),
  (208, 6, 'Method', '/usr/libexec/marlow/forward-alertmanager'),
  (208, 7, 'SendTo', ''),        (208, 8, 'Database', ''),  (208, 9, 'Filter', ''),
  (208, 10, 'Arguments', '');

INSERT INTO note (id, class) VALUES (209, 1);
INSERT INTO item (note, seq, name, value) VALUES
  (209, 1, 'Form', 'Event'),     (209, 2, 'LayoutCheck', '1'),  (209, 3, 'Server', '*'),
  (209, 4, 'Type', '7'),         (209, 5, 'Severity', '5'),
  (209, 6, 'Method', '/usr/libexec/marlow/forward-alertmanager'),
  (209, 7, 'SendTo', ''),        (209, 8, 'Database', ''),  (209, 9, 'Filter', ''),
  (209, 10, 'Arguments', '');

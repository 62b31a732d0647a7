-- Starter account database for PostgreSQL. The server keeps text in its own encoding; the
-- connection's client encoding (GBK) converts on the way in and out.
CREATE TABLE IF NOT EXISTS groups (
  GroupCode VARCHAR(20) NOT NULL PRIMARY KEY,
  GroupName VARCHAR(50) NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
  UserCode VARCHAR(20) NOT NULL PRIMARY KEY,
  UserPass VARCHAR(128) NOT NULL,  -- an Argon2id hash string is up to 127 characters
  UserName VARCHAR(50) NOT NULL,
  UserFace VARCHAR(50) NOT NULL DEFAULT '1.bmp',
  GroupCode VARCHAR(20) NOT NULL DEFAULT '01'
);

-- The default group; Unicode escapes keep this file plain ASCII and independent of the
-- client encoding.
INSERT INTO groups (GroupCode, GroupName) VALUES ('01', U&'\6211\7684\597D\53CB')
  ON CONFLICT (GroupCode) DO NOTHING;

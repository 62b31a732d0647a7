-- Starter account database for SQLite. Texts are stored as the GBK bytes the clients send.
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

-- The default group, named with the GBK bytes of its Chinese name; the hex literal keeps this
-- file plain ASCII whatever editor touches it.
INSERT OR IGNORE INTO groups (GroupCode, GroupName) VALUES ('01', CAST(X'CED2B5C4BAC3D3D1' AS TEXT));

INSERT INTO users (UserCode, UserPass, UserName, UserFace, GroupCode) VALUES (:UserCode, :UserPass, :UserName, :UserFace, :GroupCode)

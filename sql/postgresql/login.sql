SELECT UserCode, UserPass, UserName, UserFace, GroupCode FROM users WHERE UserCode = :UserCode

UPDATE users SET UserPass = :UserPass, UserName = :UserName, UserFace = :UserFace, GroupCode = :GroupCode WHERE UserCode = :UserCode

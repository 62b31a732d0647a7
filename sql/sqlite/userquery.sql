SELECT UserCode, UserName, UserFace, GroupCode FROM users ORDER BY UserCode

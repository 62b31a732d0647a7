SELECT GroupCode, GroupName FROM groups ORDER BY GroupCode

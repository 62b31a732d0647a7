#pragma once

#include <vector>

#include "TPicture.h"

// The desktop client's pictures, compiled into it as resources: the product, tray and window
// icons, the headers, backgrounds and strips of its windows, the status and button icons.
const std::vector<TPicture>& ClientPictures();

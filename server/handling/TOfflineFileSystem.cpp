#include "TOfflineFileSystem.h"

// Out of line so the vtable has one home.
TOfflineFileSystem::~TOfflineFileSystem() = default;

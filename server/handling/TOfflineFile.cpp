#include "TOfflineFile.h"

// Out of line so the vtable has one home.
TOfflineFile::~TOfflineFile() = default;

#include "TCFGError.h"

// Out of line so the vtable has one home.
TCFGError::~TCFGError() = default;

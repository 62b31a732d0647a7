#pragma once

// The library is built with hidden visibility; only what carries this mark is exported.
#if defined(QEL_IMCORE_BUILD)
#define QEL_IMCORE_EXPORT __attribute__((visibility("default")))
#else
#define QEL_IMCORE_EXPORT
#endif

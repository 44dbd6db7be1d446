#include "include/zelvaroframework.h"

// Version 1.2.9.
extern "C" int ZelvaroFramework_Version(void) { return 10209; }

#include "addin/manager.h"

void ReleaseManagerRecords(void) {}

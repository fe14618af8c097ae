#include "functions/Myfirstfunctions.h"

void ReleaseResultRecords(void) {}

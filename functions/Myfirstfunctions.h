/*
** The five worksheet procedures that the add-in registers, and their static
** result records.
*/
#ifndef QUIBLON_FUNCTIONS_MYFIRSTFUNCTIONS_H
#define QUIBLON_FUNCTIONS_MYFIRSTFUNCTIONS_H

#include "xlapi/xlcall.h"

/* Frees the texts that the result records still hold; for module unload. */
void ReleaseResultRecords(void);

#endif

/*
** The requests that the add-in sends to Excel, each under its function number
** exactly as passed (with the xlIntl bit where the request carries it).
*/
#ifndef QUIBLON_GATEWAY_REQUESTS_H
#define QUIBLON_GATEWAY_REQUESTS_H

#include "xlapi/xlcall.h"

enum HostRequest {
  RequestSheetId = xlSheetId,             /* both forms, no arguments */
  RequestCoerce = xlCoerce | xlIntl,      /* value, target type */
  RequestCoerceAction = xlCoerce,         /* Add-in Manager action to int */
  RequestFree = xlFree | xlIntl,          /* one record that Excel filled */
  RequestGetName = xlGetName | xlIntl,    /* the add-in's own path */
  RequestRegister = xlfRegister | xlIntl, /* path, then nine texts */
  RequestSetName = xlfSetName | xlIntl,   /* name, no value: delete */
  RequestAlert = xlcAlert,                /* text, alert type */
  RequestMatch = xlfMatch | xlIntl,       /* value, column, match type */
  RequestIndex = xlfIndex | xlIntl        /* table, row, column */
};

static_assert(RequestSheetId == 0x4004, "xlSheetId");
static_assert(RequestCoerce == 0x6002, "xlCoerce, international");
static_assert(RequestCoerceAction == 0x4002, "xlCoerce");
static_assert(RequestFree == 0x6000, "xlFree, international");
static_assert(RequestGetName == 0x6009, "xlGetName, international");
static_assert(RequestRegister == 0x2095, "xlfRegister, international");
static_assert(RequestSetName == 0x2058, "xlfSetName, international");
static_assert(RequestAlert == 0x8076, "xlcAlert");
static_assert(RequestMatch == 0x2040, "xlfMatch, international");
static_assert(RequestIndex == 0x201D, "xlfIndex, international");

#endif

/*
** The module's DLL entry procedure: fills the registration table when a
** process attaches the library and releases the worksheet functions' result
** texts when it detaches.
*/
#include "addin/manager.h"
#include "addin/registration.h"
#include "functions/Myfirstfunctions.h"
#include "platform/windows_api.h"

/* Process attach builds the registration table before Excel can call
** xlAutoOpen; process detach frees the result and title texts still held.
** Thread notifications need nothing. Always returns TRUE: no step can fail. */
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)module;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) BuildRegistrationTable();
  if (reason == DLL_PROCESS_DETACH) {
    ReleaseResultRecords();
    ReleaseManagerRecords();
  }
  return TRUE;
}

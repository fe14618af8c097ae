// The thread-exit deletion behind thread_owned.h: a pthread key per kind of
// object, whose destructor gets the object itself (it reads no thread_local
// storage, which may be gone by then). The Windows builds use the POSIX
// thread library too, as their std::thread does.
#include "xllhost/bridge/thread_owned.h"

#include <pthread.h>

namespace xllhost {

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned long), "a key fits the slot");

ThreadExitDeleter::ThreadExitDeleter(void (*destroy)(void *)) {
  pthread_key_t key;
  ready_ = pthread_key_create(&key, destroy) == 0;
  if (ready_) slot_ = static_cast<unsigned long>(key);
}

bool ThreadExitDeleter::own(void *object) const {
  return ready_ && pthread_setspecific(static_cast<pthread_key_t>(slot_), object) == 0;
}

}  // namespace xllhost

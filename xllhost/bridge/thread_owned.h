// Objects each thread has one of, made on the thread's first use and
// deleted when the thread ends. Not thread_local objects with destructors:
// the MinGW runtime may free a thread's thread_local storage before their
// destructors run, and a pool thread that ends then crashes.
#pragma once

namespace xllhost {

// Deletes the objects handed to own() when the thread that handed each
// ends (a pthread key's destructor; on Windows a fiber-local slot's
// callback). Made once per kind of object, and never destroyed.
class ThreadExitDeleter {
 public:
  explicit ThreadExitDeleter(void (*destroy)(void *));
  ThreadExitDeleter(const ThreadExitDeleter &) = delete;
  ThreadExitDeleter &operator=(const ThreadExitDeleter &) = delete;

  // `object` (of the calling thread, not null) is deleted when the thread
  // ends. False when the system has no slot for it: it then stays.
  bool own(void *object) const;

 private:
  unsigned long slot_ = 0;
  bool ready_ = false;
};

// Where the calling thread keeps its T: null until ThreadOwned made it.
// Trivially destructible, so that nothing runs for it at the thread's end.
template <class T>
T *&ThreadOwnedSlot() {
  thread_local T *object = nullptr;
  return object;
}

// Makes the calling thread's T (ThreadOwned's first use on the thread).
template <class T>
[[gnu::noinline]] T &MakeThreadOwned() {
  static const ThreadExitDeleter deleter([](void *p) { delete static_cast<T *>(p); });
  T *&object = ThreadOwnedSlot<T>();
  object = new T();
  deleter.own(object);
  return *object;
}

// The calling thread's T, value-initialised on its first use. The
// reference is valid until the thread ends. Out of memory: std::bad_alloc.
// Inline, the making apart: every worksheet call asks for a few of them.
template <class T>
T &ThreadOwned() {
  T *object = ThreadOwnedSlot<T>();
  return object != nullptr ? *object : MakeThreadOwned<T>();
}

}  // namespace xllhost

// Linked into the prebuilt binaries only (binding.gyp's `prebuilt`, which
// scripts/prebuild.js sets), so that a binary linked on Debian 12 (glibc 2.36)
// loads with the older glibc Node itself runs on. Each name here is one that
// Debian 12's static libstdc++ or our own code would otherwise take from a
// glibc newer than that. Every definition is hidden: it serves this binary's
// own references and is seen by no other library in the process.

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

#if !defined(__x86_64__) || !defined(__linux__)
#error "the glibc versions named here are those of Linux x86-64"
#endif

#define HIDDEN __attribute__((visibility("hidden")))

// glibc 2.32 sets this when the process has one thread, and libstdc++'s
// atomicity helpers (inlined into our objects and into libstdc++.a's) then
// skip the locked instructions. 0 says "use atomics", right with any number
// of threads; a Node process has several from its start, so glibc's own
// value would be 0 there too.
HIDDEN char __libc_single_threaded = 0;

// std::random_device's "arc4random" source (glibc 2.36). libstdc++.a's
// random.o comes in with the std::__throw_* helpers the containers call,
// though nothing here makes a random_device. Should it ever run, it gets
// what glibc's would: bytes from getrandom(2) (glibc 2.25; every kernel Node
// supports has the call), blocking only until the kernel's pool is ready.
HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char*)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      abort();  // as glibc's does when the kernel gives no randomness
    }
  }
  return value;
}

// The stack bounds (addon_main.cc) come from pthread_getattr_np and
// pthread_attr_getstack, which glibc 2.32 and 2.34 gave new versions when it
// moved them from libpthread into libc. The first versions are the same
// functions (libc.so.6 keeps them at the same addresses), so the link's
// --wrap sends our calls here, and these bind those first versions, which
// every glibc has: in libpthread.so.0 before 2.34, which the prebuilt
// binaries name (as Node does), and in libc.so.6 since.
int cbor_native_getattr_np(pthread_t thread, pthread_attr_t* attr);
int cbor_native_attr_getstack(const pthread_attr_t* attr, void** address,
                              size_t* size);
__asm__(".symver cbor_native_getattr_np, pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver cbor_native_attr_getstack, pthread_attr_getstack@GLIBC_2.2.5");

HIDDEN int __wrap_pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
  return cbor_native_getattr_np(thread, attr);
}

HIDDEN int __wrap_pthread_attr_getstack(const pthread_attr_t* attr,
                                        void** address, size_t* size) {
  return cbor_native_attr_getstack(attr, address, size);
}

// libstdc++.a's memory resources (memory_resource.o, which std::from_chars
// brings in) take thread keys and read-write locks, which glibc 2.34 also
// moved into libc under new versions. They bind the first versions, as the
// stack-bound calls above do.
int cbor_native_key_create(pthread_key_t* key, void (*destroy)(void*));
int cbor_native_key_delete(pthread_key_t key);
void* cbor_native_getspecific(pthread_key_t key);
int cbor_native_setspecific(pthread_key_t key, const void* value);
int cbor_native_rwlock_rdlock(pthread_rwlock_t* lock);
int cbor_native_rwlock_wrlock(pthread_rwlock_t* lock);
int cbor_native_rwlock_unlock(pthread_rwlock_t* lock);
__asm__(".symver cbor_native_key_create, pthread_key_create@GLIBC_2.2.5");
__asm__(".symver cbor_native_key_delete, pthread_key_delete@GLIBC_2.2.5");
__asm__(".symver cbor_native_getspecific, pthread_getspecific@GLIBC_2.2.5");
__asm__(".symver cbor_native_setspecific, pthread_setspecific@GLIBC_2.2.5");
__asm__(".symver cbor_native_rwlock_rdlock, pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver cbor_native_rwlock_wrlock, pthread_rwlock_wrlock@GLIBC_2.2.5");
__asm__(".symver cbor_native_rwlock_unlock, pthread_rwlock_unlock@GLIBC_2.2.5");

HIDDEN int __wrap_pthread_key_create(pthread_key_t* key,
                                     void (*destroy)(void*)) {
  return cbor_native_key_create(key, destroy);
}

HIDDEN int __wrap_pthread_key_delete(pthread_key_t key) {
  return cbor_native_key_delete(key);
}

HIDDEN void* __wrap_pthread_getspecific(pthread_key_t key) {
  return cbor_native_getspecific(key);
}

HIDDEN int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
  return cbor_native_setspecific(key, value);
}

HIDDEN int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  return cbor_native_rwlock_rdlock(lock);
}

HIDDEN int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  return cbor_native_rwlock_wrlock(lock);
}

HIDDEN int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  return cbor_native_rwlock_unlock(lock);
}

/*
 * Starts threads for the proxy by filling a temporary attribute object, passing it to
 * pthread_create and destroying it again whether or not a thread came up.
 */
#include "controller_proxy/proxy_thread.h"

namespace korvalen::service {

bool start_proxy_thread(void* (*routine)(void*), void* argument, bool detached, pthread_t* thread) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  ::pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  pthread_t started;
  const bool ok = ::pthread_create(&started, &attributes, routine, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  // A caller may pass null when it needs no handle.
  if (ok && thread != nullptr) *thread = started;
  return ok;
}

}  // namespace korvalen::service

/*
 * Names the calling thread through pthread, cutting the name to 15 characters plus the terminator.
 */
#include "core/util/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace k5 {

void nameThisThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace k5

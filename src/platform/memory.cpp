#include "platform/memory.h"

#include <malloc.h>

namespace norwen::platform {

void release_free_heap() {
  malloc_trim(0);
}

}  // namespace norwen::platform

#include <windows.h>

#include "base/close_on_exec.h"

namespace ovela {

// Children get only the handles of their list already (child_process.h);
// the mark covers any other way a program comes to be started.
void keepFromChildren(std::intptr_t handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace ovela

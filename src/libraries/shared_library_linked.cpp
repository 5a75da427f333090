#include "libraries/shared_library.h"

namespace ovela {

// The libraries are linked with the program: there is nothing left to load.
Status loadLibrary(SharedLibrary&) { return {}; }

}  // namespace ovela

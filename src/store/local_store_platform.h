// What the state store does each platform's own way, in local_store_posix.cpp
// and local_store_windows.cpp (chosen in CMakeLists.txt), besides the
// localStore members readLocked, replaceFile, its constructor and destructor;
// local_store.cpp holds the rest.
#pragma once

#include <string>

#include "base/error.h"
#include "store/local_store.h"

namespace ovela {

// Makes the state folder with every missing parent, each it creates with mode
// 0700 where the platform has modes, and opens it for the store's lock and
// flush: the folder's descriptor, or -1 where the platform has neither.
Result<int> openStateFolder(const std::string& folder);

// "{}", the document of a store without a state file.
const localStore::Document& emptyDocument();

}  // namespace ovela

// Session identifiers.
#pragma once

#include <string>

namespace agent {

// A fresh random (version 4) UUID in its canonical 36-character lower-case form, e.g.
// "3f2a0c1e-7b4d-4e8a-9c6f-0123456789ab". Thread-safe.
std::string NewUuid();

}  // namespace agent

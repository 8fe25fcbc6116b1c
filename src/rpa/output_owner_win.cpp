#include "rpa/output_owner.h"

namespace qrp::rpa {

// Folders made inside a profile inherit its access rules, which already let its user write.
ErrorPtr HandOverToProfileOwner(const std::string&) {
  return nullptr;
}

} // namespace qrp::rpa

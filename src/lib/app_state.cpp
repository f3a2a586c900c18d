#include "lib/app_state.h"

namespace tvk {

// The record is all inline; this unit checks that its header stands alone.

}  // namespace tvk

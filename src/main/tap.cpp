#include "tap.h"

namespace vornell {

// The listener is not in this build yet: the thread ends at once and nothing is listened to.
void run_key_listener(host::AppHandle) {}

}  // namespace vornell

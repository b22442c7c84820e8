// Private to the backend: the global key listener and Input Monitoring over XInput 2.
#pragma once

#include <string>

#include "host/linux/x11.h"
#include "host/result.h"
#include "host/services.h"
#include "host/synthetic_keys.h"

namespace host::linux_backend {

// Input Monitoring on X11: there is no permission to ask for; a listen-only key listener works
// wherever the X server named `display_name` offers XInput 2.0 or later. Any thread.
bool xinput2_available(const std::string& display_name);

// The global key listener: XInput 2 raw events on a connection of its own to the display named
// `display_name`. Any thread; listens on the calling thread for as long as it can, reading
// `ledger` while it does: the program's own key events are not reported. A failure's text is the
// short name of what could not be set up.
Outcome listen_keys_xi2(const std::string& display_name, SyntheticKeyLedger& ledger,
                        const KeyListenerCallback& callback);

// The fence of a session that has sent its last key event over `display`: it reaches the
// listener behind all of them. Nothing when no listener reads `ledger`. Called by one session at
// a time, like `SyntheticKeyLedger::record`.
void send_synthetic_key_fence(Display* display, const SyntheticKeyLedger& ledger);

}  // namespace host::linux_backend

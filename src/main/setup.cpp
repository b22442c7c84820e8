#include "setup.h"

namespace vornell {

host::Status setup_app(const host::AppHandle&) { return {}; }

void handle_shortcut(const host::AppHandle&, const host::Shortcut&, const host::ShortcutEvent&) {}

}  // namespace vornell

// Private to the backend: tray icons in the desktop's status area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/result.h"
#include "host/services.h"

namespace host::linux_backend {

// A tray icon without title or tooltip; `activate` gets the id of each activated menu item, on
// the main thread. Destroying the icon removes it. Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};
using TrayActivate = std::function<void(const std::string& id)>;
Result<std::unique_ptr<TrayIcon>> make_tray_icon(const TrayConfig& config, TrayActivate activate);

}  // namespace host::linux_backend

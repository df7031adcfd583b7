/*
 * Starts the stopped engine service for the check window, then updates the window's texts and
 * buttons to match the result.
 */
#include "affinity/console/engine_check.h"

#include "affinity/console/affinity_console.h"

namespace kavu::morsk {

bool EngineCheck::Start(const std::function<void()>& repaint) {
  label2_ = "Starting, please wait...";
  // Repaint before the blocking call, or the waiting text would show only after the service call
  // returns.
  if (repaint) repaint();
  if (!services_.StartServiceAndWait("", kEngineService)) return false;
  label2_ = "Started";
  label1_ = "The Ostrum Engine has been sucessfully";
  start_enabled_ = false;
  close_caption_ = "&Ok";
  return true;
}

}  // namespace kavu::morsk

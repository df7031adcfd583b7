#pragma once

#include <exception>
#include <string>
#include <utility>

#include "shared/ex_registry.h"

namespace kavu::shared::detail {

// Runs `body(p)`; an exception leaving it is reported with `text(p, message)` and passed on.
// `p` is the step the body had reached.
template <typename Body, typename Text>
auto Reported(platform::EventLog* log, Body&& body, Text&& text) {
  int p = 0;
  try {
    return body(p);
  } catch (const std::exception& e) {
    ReportComponentError(log, text(std::to_string(p), std::string(e.what())));
    throw;
  }
}

}  // namespace kavu::shared::detail

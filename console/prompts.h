#pragma once

#include <functional>
#include <string>

namespace kavu::pellow {

// The kinds of message box the console shows.
enum class BoxKind { kError, kWarning, kPlain };

// Message boxes, behind functions so that the presenters run without a display.
struct Prompts {
  std::function<void(BoxKind kind, const std::string& text)> show;
  // A confirmation with Yes and No; true for Yes.
  std::function<bool(const std::string& question)> ask;
};

}  // namespace kavu::pellow

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform {

// What a connection tells its client on one static channel when it moves to another session.
// The programs of the session it leaves can no longer reach that client, so what they left on
// its screen has to be undone by the server; how to read and undo it is the channel's own
// protocol, which the program that runs the server knows.
class LeftSessionNotice {
 public:
  virtual ~LeftSessionNotice() = default;
  virtual std::string_view channel() const = 0;
  // A message a program of the shown session wrote to the client on channel().
  virtual void Note(std::string_view message) = 0;
  // The messages that undo what has been noted, which is then forgotten; empty when nothing
  // needs undoing.
  virtual std::vector<std::string> Leave() = 0;
};

// Makes the notice of one connection; empty when the client is told nothing.
using LeftSessionNotices = std::function<std::unique_ptr<LeftSessionNotice>()>;

// The notices of the terminal server program, defined by the unit of the channel it undoes,
// which the program links.
LeftSessionNotices ProgramLeftSessionNotices();

}  // namespace kavu::platform

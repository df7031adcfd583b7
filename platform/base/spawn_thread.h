#pragma once

#include <functional>

namespace kavu::platform {

// Runs `work` on one thread of the process that lives as long as the process does, and waits
// until it has run. A child forked there with a parent-death signal gets the signal when the
// process ends: the kernel sends it when the forking thread ends, and a connection's or a
// session's thread may end long before the child should.
void RunOnSpawnThread(const std::function<void()>& work);

}  // namespace kavu::platform

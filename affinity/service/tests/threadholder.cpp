// A program with several sleeping threads, for tests that change a whole process.
// Usage: threadholder [THREADS]   (THREADS counts the main thread; default 4)
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) {
    others.emplace_back([] {
      for (;;) pause();
    });
  }
  for (;;) pause();
}

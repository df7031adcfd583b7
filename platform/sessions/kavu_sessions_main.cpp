/*
 * Hands the arguments after the program name to RunSessionsTool and returns its result.
 */
#include <iostream>

#include "platform/sessions/sessions_tool.h"

int main(int argc, char** argv) {
  return kavu::platform::RunSessionsTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                         std::cerr);
}

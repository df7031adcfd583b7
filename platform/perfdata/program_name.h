#pragma once

#include <string>
#include <string_view>

namespace kavu::platform {

// The name under which the suite knows a program: the file name after the last "\", "/" or
// ":" of a path, in upper case, with ".EXE" appended when it holds no dot. Process tables,
// load figures, window reports and affinity rules all compare names made by this routine.
std::string ProgramNameFromPath(std::string_view path);

// The program part of a command line: the quoted text when it starts with a quote, else the
// text up to ".exe" followed by a blank or the end (".exe" kept, any case), else up to the
// first blank.
std::string_view ProgramFromCommandLine(std::string_view command_line);

}  // namespace kavu::platform

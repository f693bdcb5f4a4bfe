#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// Runs the program (found through PATH when the name has no slash) with the arguments that
// follow argument 0, standard input and error on /dev/null, and returns what it wrote on
// standard output. A program that cannot be found gives an error whose notExist() is true; a
// non-zero exit status is an error too.
Error runAndCapture(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& output);

}  // namespace quorvelin

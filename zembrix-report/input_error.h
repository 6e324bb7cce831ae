// A problem with what the program was given: a report, a suppression file,
// a baseline or an output path. main() prints the message and exits 2.
#pragma once

#include <stdexcept>
#include <string>

namespace zembrix_report {

class InputError : public std::runtime_error {
public:
  explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zembrix_report

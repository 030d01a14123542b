#pragma once
// How start-up ends early. Library code prints its own message to standard
// output and throws; the process entry turns these into exit statuses.

#include <stdexcept>
#include <string>

namespace tavrin {

// The message has been printed already; end the process with `status`.
class StartupExit {
 public:
  explicit StartupExit(int status) : status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Start-up cannot go on; the entry prints "Error! " + what() and ends with 1.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrin

#pragma once

#include <stdexcept>

// Any failure to open, read or write "imserver.cfg". The message names the file's full path
// and the reason, ready to be shown to the operator as it stands.
class TCFGError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~TCFGError() override;
};

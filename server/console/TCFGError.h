#pragma once

#include <stdexcept>
#include <string>

// Any failure to open, read or write "imserver.cfg". The message names the file's full path
// and the reason, ready to be shown to the operator as it stands.
class TCFGError : public std::runtime_error {
 public:
  // What went wrong, so a caller can offer the right way out (create a missing file, set a
  // damaged one aside) without reading the message.
  enum class TKind {
    Missing,  // the file (or its folder) does not exist
    Locked,   // another process holds the file
    Io,       // the system refused to open, read or write it
    Damaged,  // it opened, but its content is no configuration
  };

  TCFGError(TKind kind, const std::string& message) : std::runtime_error(message), Kind(kind) {}
  ~TCFGError() override;

  TKind Kind;
};

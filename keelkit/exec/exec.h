// Runs a program with arguments and waits for it.
#pragma once

#include <string>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::exec {

class Command {
  public:
    virtual ~Command() = default;
    // Starts `name` (looked up in PATH when it has no "/") with `args`,
    // directly and without a shell, with standard input, output and error
    // connected to /dev/null, and waits for it. Error when it cannot be
    // started ("executable file not found in $PATH", ...), or when it ends with
    // a non-zero status ("exit status 3") or by a signal ("signal: killed").
    virtual keelkit::Error Run(const std::string& name, const std::vector<std::string>& args) = 0;
};

// The stateless implementation on the platform process runner.
class CommandImpl : public Command {
  public:
    keelkit::Error Run(const std::string& name, const std::vector<std::string>& args) override;
};

}  // namespace keelkit::exec

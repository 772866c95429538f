// The standard streams of a plugin process. A plugin reads its one request
// from its standard input and writes its reply to its standard output:
//
//   auto server = http::ServerHTTPFactory().GetServer(
//       pluginUtils::StandardIOReaderImpl().GetReader(),
//       pluginUtils::StandardIOWriterImpl().GetWriter());
#pragma once

#include <memory>

#include "keelkit/plugin/protocol/stream.h"

namespace keelkit::pluginUtils {

class StandardIOReaderImpl {
  public:
    // The process's standard input (not closed when the reader goes).
    std::shared_ptr<protocol::Reader> GetReader() const;
};

class StandardIOWriterImpl {
  public:
    // The process's standard output (not closed when the writer goes).
    std::shared_ptr<protocol::Writer> GetWriter() const;
};

}  // namespace keelkit::pluginUtils

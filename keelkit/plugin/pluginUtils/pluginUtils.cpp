/*
 * Hands out readers and writers over the process's descriptors 0 and 1; each call makes a new
 * object over the same descriptor.
 */
#include "keelkit/plugin/pluginUtils/pluginUtils.h"

#include <unistd.h>

namespace keelkit::pluginUtils {

std::shared_ptr<protocol::Reader> StandardIOReaderImpl::GetReader() const {
    return std::make_shared<protocol::FdReader>(STDIN_FILENO);
}

std::shared_ptr<protocol::Writer> StandardIOWriterImpl::GetWriter() const {
    return std::make_shared<protocol::FdWriter>(STDOUT_FILENO);
}

}  // namespace keelkit::pluginUtils

// Start-up set-up of the process-wide logger from the Log section.
#pragma once

#include <functional>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace service::init_logger {

// Sets level, layout and output from c. With output "file" and a non-empty
// OutputFile the records go to rotating files named OutputFile + ".%Y%m%d%H%M";
// the writer's option errors come back unchanged. The cleanup does nothing:
// the output stays usable after it has run.
errors::Result<std::function<void()>> NewLogger(const service::config::Log& c);

}  // namespace service::init_logger

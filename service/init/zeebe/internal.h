// Helpers shared by the client and the worker of this folder.
#pragma once

#include <string>

#include <grpcpp/client_context.h>

#include "service/init/zeebe/zeebe.h"

namespace service::zeebe {

// Writes an error-level record with the given text.
void LogError(const std::string& text);

// gRPC takes wall-clock deadlines; ours are on the steady clock.
void SetDeadline(grpc::ClientContext& context, Deadline deadline);

}  // namespace service::zeebe

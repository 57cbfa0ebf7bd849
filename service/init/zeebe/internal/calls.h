// Helpers shared by the client and the worker of this folder.
#pragma once

#include <string>

#include <grpcpp/client_context.h>

#include "service/init/zeebe/zeebe.h"

namespace service::zeebe {

// gRPC takes wall-clock deadlines; ours are on the steady clock.
void SetDeadline(grpc::ClientContext& context, Deadline deadline);

}  // namespace service::zeebe

/*
 * Turns a steady-clock deadline into the wall-clock deadline of a gRPC client context, or into
 * none when it is over a year away.
 */
#include "service/init/zeebe/internal/calls.h"

#include <grpc/support/time.h>

namespace service::zeebe {

void SetDeadline(grpc::ClientContext& context, Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  // Far deadlines (Deadline::max() and the like) mean none.
  if (left > std::chrono::hours(24 * 365)) {
    context.set_deadline(gpr_inf_future(GPR_CLOCK_REALTIME));
    return;
  }
  // A deadline already past gives a negative span, hence a system time in the past.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

}  // namespace service::zeebe

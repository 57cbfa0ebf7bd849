#include "internal/app/wiring.h"

namespace app {

// The clients and the job worker are wired in here. Until they exist there is
// nothing to open and nothing to close.
service::errors::Result<Stages> StartStages() { return Stages{}; }

}  // namespace app

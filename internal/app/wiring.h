// The stages of start-up that follow the logger set-up: the object graph and
// the job worker.
#pragma once

#include "internal/app/app.h"
#include "service/errors/errors.h"

namespace app {

struct Stages {
  CleanFunc injectorCleanFunc;  // closes the clients of the object graph
  CleanFunc workCleanFunc;      // closes and awaits the job worker, then stops the metrics endpoint
};

// Builds the object graph and opens the job worker. On failure, whatever it
// opened is closed again before the error is returned.
service::errors::Result<Stages> StartStages();

}  // namespace app

// The providers of the object graph.
#include "internal/app/config/config.h"
#include "internal/app/injector.h"

namespace app {

service::errors::Result<ZeebeProvided> InitZeebeClient() {
  auto made = service::zeebe::NewZeebe(config::C.Zeebe);
  if (!made) return std::unexpected(made.error());
  return ZeebeProvided{made->client, made->cleanup};
}

service::errors::Result<RedisProvided> InitRedisDB() {
  auto made = service::redisdb::NewRedisDB(config::C.Redis);
  if (made.error) {
    // The cleanup that comes with the error is not run: the caller closes
    // what it opened and stops the start-up.
    return std::unexpected(*made.error);
  }
  return RedisProvided{made.client, made.cleanup};
}

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> cli) {
  return service::api::NewClient(std::move(cli), config::C.API);
}

}  // namespace app

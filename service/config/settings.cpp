#include "service/config/settings.h"

#include <fmt/format.h>

namespace service::config {

Config C;

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

std::string Sqlite3::DSN() const { return Path; }

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace service::config

// Connection settings records of the service library and the library-wide
// settings record. Each connection record turns itself into the text that a
// database driver or message client expects; fields are inserted unchanged.
// Part of the service library for services that reach databases and message
// brokers; this worker's job path uses none of the connection records.
#pragma once

#include <cstdint>
#include <string>

#include "service/config/config.h"

namespace service::config {

// The two kinds of log hook the library knows.
inline const LogHook LogHookMongo = "mongo";
inline const LogHook LogHookMySQL = "mysql";

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;

  // user:password@tcp(host:port)/dbname?parameters
  std::string DSN() const;
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // host=... port=... user=... dbname=... password=... sslmode=...
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;

  // The path itself.
  std::string DSN() const;
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;

  // tcp://host:port (the credentials are passed to the client separately).
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // amqp://username:password@host:port/vhost
  std::string DNS() const;
};

// Address of an HTTP server run by a library service.
struct HTTP {
  std::string Host;
  int64_t Port = 0;
};

// The library-wide settings record. This service reads its own record and
// leaves this one empty.
struct Config {
  std::string RunMode;
  service::config::HTTP HTTP;
  service::config::Log Log;
  service::config::Redis Redis;
  service::config::MySQL MySQL;
  service::config::Postgres Postgres;
  service::config::Sqlite3 Sqlite3;
  service::config::MQTT MQTT;
  service::config::RabbitMQ RabbitMQ;

  // True exactly when RunMode is "debug" (letter case matters).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

extern Config C;

}  // namespace service::config

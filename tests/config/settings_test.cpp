#include "service/config/settings.h"

#include <gtest/gtest.h>

#include <set>

#include "service/init/sqldb/sqldb.h"

namespace cfg = service::config;

namespace {

TEST(ConnectionTextTest, Builders) {
  struct Row {
    std::string name;
    std::string got;
    std::string want;
  };
  cfg::MySQL my{"h", 3306, "u", "p", "d", ""};
  cfg::MySQL my_params{"db.local", 13306, "root", "p@ss:w/rd", "assets", "charset=utf8mb4&parseTime=True"};
  cfg::Postgres pg{"pg.local", 5432, "admin", "s3cret", "flows", "disable"};
  cfg::Sqlite3 lite{"/var/lib/app/data.db"};
  cfg::MQTT mq{"broker", 1883, "user", "pw"};
  cfg::RabbitMQ rb{"rabbit", 5672, "guest", "guestpw", "vh", "ex", "q"};
  cfg::RabbitMQ rb_empty_vhost{"rabbit", 5672, "guest", "guestpw", "", "ex", "q"};
  const Row rows[] = {
      {"mysql keeps the question mark", my.DSN(), "u:p@tcp(h:3306)/d?"},
      {"mysql inserts fields unchanged", my_params.DSN(),
       "root:p@ss:w/rd@tcp(db.local:13306)/assets?charset=utf8mb4&parseTime=True"},
      {"postgres", pg.DSN(), "host=pg.local port=5432 user=admin dbname=flows password=s3cret sslmode=disable"},
      {"sqlite is the path", lite.DSN(), "/var/lib/app/data.db"},
      {"mqtt leaves out the credentials", mq.DNS(), "tcp://broker:1883"},
      {"rabbitmq leaves out exchange and queue", rb.DNS(), "amqp://guest:guestpw@rabbit:5672/vh"},
      {"rabbitmq with empty vhost", rb_empty_vhost.DNS(), "amqp://guest:guestpw@rabbit:5672/"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  cfg::Postgres negative{"h", -1, "u", "p", "d", "require"};
  EXPECT_EQ(negative.DSN(), "host=h port=-1 user=u dbname=d password=p sslmode=require");
}

TEST(LibrarySettingsTest, DebugModeIsExactWord) {
  struct Row {
    std::string mode;
    bool debug;
  };
  const Row rows[] = {{"debug", true}, {"Debug", false}, {"DEBUG", false},
                      {"", false},     {"release", false}, {"debug ", false}};
  for (const auto& r : rows) {
    cfg::Config c;
    c.RunMode = r.mode;
    EXPECT_EQ(c.IsDebugMode(), r.debug) << '"' << r.mode << '"';
  }
  EXPECT_FALSE(cfg::C.IsDebugMode()) << "the library-wide record starts empty";
  EXPECT_TRUE(cfg::C.RunMode.empty());
}

TEST(LibrarySettingsTest, LogHookKinds) {
  EXPECT_EQ(cfg::LogHookMongo, cfg::LogHook("mongo"));
  EXPECT_NE(cfg::LogHookMongo, cfg::LogHook("Mongo"));
  EXPECT_EQ(cfg::LogHookMySQL, cfg::LogHook("mysql"));
  EXPECT_NE(cfg::LogHookMySQL, cfg::LogHook("MySQL"));
}

TEST(SqlDbErrorsTest, PredefinedValues) {
  namespace sqldb = service::sqldb;
  struct Row {
    const service::errors::Error* err;
    std::string text;
  };
  const Row rows[] = {
      {&sqldb::ErrDBNil, "数据库为空"},
      {&sqldb::ErrTableNameNil, "表名为空"},
      {&sqldb::ErrNotArray, "格式非数组"},
      {&sqldb::ErrElementNotMap, "格式数组元素非对象"},
      {&sqldb::ErrOrder, "排序字段值格式不正确"},
      {&sqldb::ErrUnknownColumn, "Unknown column"},
      {&sqldb::ErrDBNotExist, "db not exist"},
      {&sqldb::ErrTableNotExist, "db not table"},
  };
  std::set<std::string> texts;
  for (const auto& r : rows) {
    EXPECT_EQ(r.err->message(), r.text);
    EXPECT_TRUE(r.err->is(service::errors::Kind::kStack)) << r.text;
    ASSERT_NE(r.err->stack(), nullptr) << r.text;
    // The detailed form carries the stack after the message.
    EXPECT_EQ(r.err->detailed().rfind(r.text, 0), 0u) << r.text;
    EXPECT_GT(r.err->detailed().size(), r.text.size()) << r.text;
    texts.insert(r.err->message());
  }
  EXPECT_EQ(texts.size(), std::size(rows));
}

}  // namespace

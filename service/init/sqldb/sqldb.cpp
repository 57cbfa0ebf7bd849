/*
 * Defines the error values declared extern in the header; the include gives these const objects
 * external linkage, and other files' static initialisers cannot count on them being made yet.
 */
#include "service/init/sqldb/sqldb.h"

namespace service::sqldb {

// Made in this order when the program starts.
const errors::Error ErrDBNil = errors::New("数据库为空");
const errors::Error ErrTableNameNil = errors::New("表名为空");
const errors::Error ErrNotArray = errors::New("格式非数组");
const errors::Error ErrElementNotMap = errors::New("格式数组元素非对象");
const errors::Error ErrOrder = errors::New("排序字段值格式不正确");
const errors::Error ErrUnknownColumn = errors::New("Unknown column");
const errors::Error ErrDBNotExist = errors::New("db not exist");
const errors::Error ErrTableNotExist = errors::New("db not table");

}  // namespace service::sqldb

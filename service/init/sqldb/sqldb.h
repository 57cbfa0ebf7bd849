// Error values of the relational-database support. Part of the service
// library for services that use a database; this worker's job path does not.
#pragma once

#include "service/errors/errors.h"

namespace service::sqldb {

extern const errors::Error ErrDBNil;
extern const errors::Error ErrTableNameNil;
extern const errors::Error ErrNotArray;
extern const errors::Error ErrElementNotMap;
extern const errors::Error ErrOrder;
extern const errors::Error ErrUnknownColumn;
extern const errors::Error ErrDBNotExist;
extern const errors::Error ErrTableNotExist;

}  // namespace service::sqldb

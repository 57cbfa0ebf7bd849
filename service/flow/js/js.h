// The two ECMAScript library texts that every script evaluation loads, taken
// unchanged from their published releases and embedded at build time.
#pragma once

#include <string_view>

namespace service::flow::js {

// moment.js 2.29.1, development build; defines the global `moment`.
extern const std::string_view Moment;
// Lodash 4.17.15, minified build; defines the global `_`.
extern const std::string_view Lodash;

}  // namespace service::flow::js
